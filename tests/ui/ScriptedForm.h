// The main window with its boxes and dialogs answered in code: every question,
// information and chooser is recorded, and answers come from queues that the
// test fills. Hooks let a test act while a run hands control back.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "ui/ProgressLine.h"
#include "ui/Unit1.h"

namespace uitest {

class ScriptedForm : public TForm1 {
public:
    std::deque<bool> confirmAnswers;
    std::deque<std::optional<std::filesystem::path>> folderAnswers;
    std::deque<std::vector<std::filesystem::path>> openAnswers;

    std::vector<std::string> informations;
    std::vector<std::string> questions;
    std::vector<std::string> folderCaptions;
    int openDialogs = 0;

    // Every text the two progress lines were given, in order.
    std::vector<std::string> fileLines;
    std::vector<std::string> frameLines;

    // Called each time the run hands control back, with the count so far.
    std::function<void(int)> onProcessMessages;
    int processMessagesCalls = 0;

    void ShowInformation(const std::string& text) override { informations.push_back(text); }

    bool Confirm(const std::string& question) override {
        questions.push_back(question);
        if (confirmAnswers.empty()) {
            ADD_FAILURE() << "unexpected question: " << question;
            return false;
        }
        const bool answer = confirmAnswers.front();
        confirmAnswers.pop_front();
        return answer;
    }

    std::optional<std::filesystem::path> ChooseFolder(const std::string& caption) override {
        folderCaptions.push_back(caption);
        if (folderAnswers.empty()) {
            ADD_FAILURE() << "unexpected folder chooser: " << caption;
            return std::nullopt;
        }
        auto answer = folderAnswers.front();
        folderAnswers.pop_front();
        return answer;
    }

    std::vector<std::filesystem::path> ChooseGifFiles() override {
        ++openDialogs;
        if (openAnswers.empty()) {
            ADD_FAILURE() << "unexpected open dialog";
            return {};
        }
        auto answer = openAnswers.front();
        openAnswers.pop_front();
        return answer;
    }

    void SetFileProgress(const std::string& text) override {
        fileLines.push_back(text);
        TForm1::SetFileProgress(text);
    }
    void SetFrameProgress(const std::string& text) override {
        frameLines.push_back(text);
        TForm1::SetFrameProgress(text);
    }

    void ProcessMessages() override {
        TForm1::ProcessMessages();
        ++processMessagesCalls;
        if (onProcessMessages) onProcessMessages(processMessagesCalls);
    }

    template <typename T = QWidget>
    T* Control(const char* name) {
        T* control = findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    QPushButton* Button(const char* name) { return Control<QPushButton>(name); }
    ui::ProgressLine* Line(const char* name) { return Control<ui::ProgressLine>(name); }
};

// A one-pixel, one-frame GIF: enough for a file that must be a real GIF.
inline std::vector<std::uint8_t> TinyGif() {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.globalPalette = {0x000000, 0xffffff};
    gifRecipe.frames = {testsupport::SolidFrame(1, 1, 1)};
    return testsupport::BuildGif(gifRecipe);
}

}  // namespace uitest
