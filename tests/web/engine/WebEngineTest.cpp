// The page's engine functions, run natively: the JSON they answer, the names
// and bytes of their outputs (those of the engine zintaro-cli runs), their
// refusals and their progress. tests/web/engine-node.js runs the WebAssembly
// build of the same code beside zintaro-cli.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"
#include "imaging/base/MemoryBudget.h"
#include "reverse/ReverseEngine.h"
#include "reverse/ReverseHost.h"
#include "web/engine/WebEngine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Three frames of 4 x 3, each a solid colour of a two-colour table.
std::vector<std::uint8_t> ThreeFrameGif() {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = 4;
    gifRecipe.height = 3;
    gifRecipe.globalPalette = {0xff0000, 0x0000ff};
    gifRecipe.loopCount = 0;
    // The first and third frames share colour index 0, so a reversed file shows the same run of
    // colours. Only the last arguments, 10, 20 and 30, tell the two ends apart.
    gifRecipe.frames = {testsupport::SolidFrame(4, 3, 0, 10), testsupport::SolidFrame(4, 3, 1, 20),
                   testsupport::SolidFrame(4, 3, 0, 30)};
    return testsupport::BuildGif(gifRecipe);
}

// A value of a flat JSON answer, as its text ("written", 3, [...]).
std::string Field(const std::string& json, const std::string& key) {
    // The alternatives are tried in order: a quoted string in which a backslash covers the next
    // character, an array up to its first closing bracket, then anything up to a comma or closing
    // brace. From {"ok":false,"error":"x"} the key ok gives false. The key goes into the pattern
    // as it is, so it must hold no regex characters, and an array whose texts contain a closing
    // bracket would be cut short.
    const std::regex value("\"" + key + "\":(\"(\\\\.|[^\"\\\\])*\"|\\[[^\\]]*\\]|[^,}]*)");
    std::smatch match;
    // A missing key gives a marker rather than an empty text, so a check for "" also proves that
    // the key is there.
    if (!std::regex_search(json, match, value)) return "<no " + key + ">";
    std::string text = match[1];
    // Only the outer quotes go. Escapes inside stay as written, and an array keeps its brackets
    // and the quotes of its items.
    if (text.size() >= 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

// A host that ignores all progress, for running the engine directly and comparing its file with
// the one from the web function.
class NoHost : public reverse::ReverseHost {
public:
    void FramesStarted(std::uint32_t) override {}
    void FrameDone(std::uint32_t, std::uint32_t) override {}
    void ProcessMessages() override {}
};

TEST(WebEngineTest, ReversesAsTheEngineDoesAndSaysWhatItWrote) {
    TempDir folder;
    const fs::path source = folder / "a.gif";
    testsupport::WriteFile(source, ThreeFrameGif());
    // Each run gets its own folder, so neither can overwrite the output that the other is compared
    // with.
    fs::create_directory(folder / "web");
    fs::create_directory(folder / "engine");

    std::vector<std::pair<std::uint32_t, std::uint32_t>> told;
    const std::string answer =
        web::Reverse(source.string(), (folder / "web").string(), R"({"boomerang":false,"quality":null,"strict":false})",
                     [&told](std::uint32_t done, std::uint32_t total) { told.emplace_back(done, total); });
    EXPECT_EQ(Field(answer, "status"), "written") << answer;
    EXPECT_EQ(Field(answer, "name"), "Reverse-a.gif");
    EXPECT_EQ(Field(answer, "output"), (folder / "web" / "Reverse-a.gif").string());
    EXPECT_EQ(Field(answer, "frames"), "3");
    EXPECT_EQ(Field(answer, "error"), "");
    EXPECT_EQ(Field(answer, "damage"), "[]");
    // Stops the test here if nothing was reported, because front() and back() on an empty vector
    // are undefined.
    ASSERT_FALSE(told.empty());
    // Progress opens with 0 of 3, before a frame is done, and closes with 3 of 3. The steps
    // between are not checked.
    EXPECT_EQ(told.front(), std::make_pair(0u, 3u));
    EXPECT_EQ(told.back(), std::make_pair(3u, 3u));

    reverse::ReverseEngine engine;
    NoHost host;
    const reverse::ReverseResult direct = engine.ReverseFile(host, source, folder / "engine");
    ASSERT_TRUE(direct.Written());
    EXPECT_EQ(testsupport::ReadFile(folder / "web" / "Reverse-a.gif"), testsupport::ReadFile(direct.output));
}

TEST(WebEngineTest, BoomerangIsNamedAndCountedAsTheOutput) {
    TempDir folder;
    testsupport::WriteFile(folder / "b.gif", ThreeFrameGif());
    const std::string answer = web::Reverse((folder / "b.gif").string(), folder.Path().string(), R"({"boomerang":true})");
    EXPECT_EQ(Field(answer, "status"), "written") << answer;
    EXPECT_EQ(Field(answer, "name"), "Boomerang-b.gif");
    EXPECT_EQ(Field(answer, "frames"), "4");  // 3 2 1 2: there and back without the ends twice
    EXPECT_TRUE(fs::exists(folder / "Boomerang-b.gif"));
}

TEST(WebEngineTest, DamageIsNotedOrRefusedWhenStrict) {
    TempDir folder;
    // Losing only the last byte leaves all three images whole, so there is still a full picture to
    // write and just the missing end to report.
    std::vector<std::uint8_t> cut = ThreeFrameGif();
    cut.resize(cut.size() - 1);  // no trailer
    testsupport::WriteFile(folder / "cut.gif", cut);
    const std::string noted = web::Reverse((folder / "cut.gif").string(), folder.Path().string(), "{}");
    EXPECT_EQ(Field(noted, "status"), "written") << noted;
    EXPECT_EQ(Field(noted, "damage"), R"(["the file ends after image 3"])");
    // The first run's output must go, or the last check of this test would find it and could not
    // show that the strict run left no file.
    fs::remove(folder / "Reverse-cut.gif");

    const std::string refused =
        web::Reverse((folder / "cut.gif").string(), folder.Path().string(), R"({"strict":true})");
    EXPECT_EQ(Field(refused, "status"), "failed") << refused;
    EXPECT_EQ(Field(refused, "error"), "damaged (the file ends after image 3)");
    EXPECT_FALSE(fs::exists(folder / "Reverse-cut.gif"));
}

TEST(WebEngineTest, FailuresAreSaidInWords) {
    TempDir folder;
    testsupport::WriteFile(folder / "text.gif", {'h', 'e', 'l', 'l', 'o'});
    testsupport::WriteFile(folder / "empty.webp", {});
    struct Case {
        fs::path source;
        std::string options;
        std::string error;
    };
    // The option cases use a source that is no picture either, yet expect the option's error, so
    // options must be checked before the file's content. 101 is the first whole number above the
    // allowed range.
    const Case cases[] = {
        {folder / "text.gif", "{}", "not an animated picture: GIF, PNG or WebP"},
        {folder / "empty.webp", "{}", "empty file"},
        {folder / "text.gif", R"({"quality":101})", "options: quality must be null or 0 to 100"},
        {folder / "text.gif", R"({"boomerang":1})", "options: boomerang must be true or false"},
        {folder / "text.gif", R"({"strict":true)", "options: the object does not end"},
        {folder / "text.gif", "[]", "options: not a JSON object"},
    };
    for (const Case& c : cases) {
        const std::string answer = web::Reverse(c.source.string(), folder.Path().string(), c.options);
        EXPECT_EQ(Field(answer, "status"), "failed") << c.options << ": " << answer;
        EXPECT_EQ(Field(answer, "error"), c.error) << c.options;
        // A failed answer still carries the name key, with an empty value.
        EXPECT_EQ(Field(answer, "name"), "") << c.options;
    }
}

// A file whose working memory passes the process's budget fails with the
// page's words for it, and the budget is whole again for the next file.
TEST(WebEngineTest, TooLargeForTheMemoryFailsInWords) {
    TempDir folder;
    testsupport::WriteFile(folder / "a.gif", ThreeFrameGif());
    imaging::MemoryBudget& budget = imaging::MemoryBudget::Process();
    const std::size_t total = budget.Total();
    budget.SetTotal(64);  // bytes: less than one 4 x 3 canvas
    const std::string answer = web::Reverse((folder / "a.gif").string(), folder.Path().string(), "{}");
    // The budget is shared by the whole process, so the old total must be back before the second
    // run below and before other tests need memory.
    budget.SetTotal(total);
    EXPECT_EQ(Field(answer, "status"), "failed") << answer;
    EXPECT_EQ(Field(answer, "error"), "too large for the memory this page may use (0 MB)");
    // The failed run must have given back whatever it reserved; the same file then succeeds under
    // the restored total.
    EXPECT_EQ(budget.Reserved(), 0u);
    EXPECT_EQ(Field(web::Reverse((folder / "a.gif").string(), folder.Path().string(), "{}"), "status"), "written");
}

TEST(WebEngineTest, ProbeReadsTheIndexAndSaysWhyNot) {
    TempDir folder;
    testsupport::WriteFile(folder / "a.gif", ThreeFrameGif());
    testsupport::WriteFile(folder / "text.png", {'n', 'o', 't'});
    // The whole text is compared, so the order of the keys and the lack of spaces count too.
    EXPECT_EQ(web::Probe((folder / "a.gif").string()),
              R"({"ok":true,"format":"GIF","width":4,"height":3,"frames":3})");
    EXPECT_EQ(web::Probe((folder / "text.png").string()),
              R"({"ok":false,"error":"not an animated picture: GIF, PNG or WebP"})");
    const std::string missing = web::Probe((folder / "none.gif").string());
    EXPECT_EQ(Field(missing, "ok"), "false");
    // Only this part of the system's message is checked, so the words around it may differ.
    EXPECT_NE(Field(missing, "error").find("No such file"), std::string::npos) << missing;
}

TEST(WebEngineTest, JsonStringsEscapeWhatJsonMust) {
    EXPECT_EQ(web::JsonString("plain"), "\"plain\"");
    EXPECT_EQ(web::JsonString("a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\u0001")");
    EXPECT_EQ(web::JsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // UTF-8 as it is
}

}  // namespace
