// webp-anim-decode: decodes every frame of animated WebP files with libwebp's
// own animation decoder (WebPAnimDecoder) and nothing else, the time to beat
// when reading WebP. Prints each file's frame count and a checksum of the
// frames, so the work cannot be skipped.
#include <webp/demux.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: webp-anim-decode FILE...\n");
        return 2;
    }
    int status = 0;
    for (int arg = 1; arg < argc; ++arg) {
        std::ifstream in(argv[arg], std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        WebPData data{bytes.data(), bytes.size()};
        WebPAnimDecoderOptions options;
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        const std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(
            WebPAnimDecoderNew(&data, &options), &WebPAnimDecoderDelete);
        WebPAnimInfo info;
        if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) {
            std::fprintf(stderr, "%s: not an animated WebP libwebp reads\n", argv[arg]);
            status = 1;
            continue;
        }
        std::uint32_t frames = 0;
        std::uint64_t sum = 0;
        const std::size_t bytesPerFrame = std::size_t{info.canvas_width} * info.canvas_height * 4;
        while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
            std::uint8_t* pixels = nullptr;
            int timestamp = 0;
            if (!WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp)) {
                std::fprintf(stderr, "%s: frame %u cannot be decoded\n", argv[arg], frames);
                status = 1;
                break;
            }
            for (std::size_t k = 0; k < bytesPerFrame; k += 4093) sum += pixels[k];
            ++frames;
        }
        std::printf("%s: %u frames, sum %llu\n", argv[arg], frames, static_cast<unsigned long long>(sum));
    }
    return status;
}
