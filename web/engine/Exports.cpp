// The C functions the page's worker calls (ccall/cwrap). Each returns text the
// engine owns, valid until the next call.
#include <emscripten.h>

#include <string>

#include "web/engine/WebEngine.h"

namespace {

std::string answer;  // the text handed out last

// Module.onProgress(done, total), when the page gave one.
EM_JS(void, TellProgress, (unsigned done, unsigned total), {
    if (typeof Module.onProgress === "function") Module.onProgress(done, total);
});

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* zt_probe(const char* path) {
    answer = web::Probe(path ? path : "");
    return answer.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* zt_reverse(const char* path, const char* outFolder, const char* optionsJson) {
    answer = web::Reverse(path ? path : "", outFolder ? outFolder : "", optionsJson ? optionsJson : "",
                          [](std::uint32_t done, std::uint32_t total) { TellProgress(done, total); });
    return answer.c_str();
}

}  // extern "C"
