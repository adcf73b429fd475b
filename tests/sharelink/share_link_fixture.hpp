#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/identity_app/ovx_notification_sender.hpp"
#include "platform/appkit/pasteboard.hpp"
#include "platform/appkit/save_panel.hpp"
#include "sharelink/share_link_model.hpp"
#include "support/app_harness.hpp"

namespace quarn::testing {

// A notice as the identity app receives it.
struct Notice {
    std::string title;
    std::string message;

    bool operator==(const Notice&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Notice& notice) {
        return out << "{" << notice.title << ": " << notice.message << "}";
    }
};

// A save panel presenter that a test scripts: it keeps each panel shown and answers as told, at once or
// later.
class ScriptedSavePanelPresenter final : public platform::SavePanelPresenter {
  public:
    enum class Answer { hold, okInFolder, okWithoutFile, cancel };

    void present(const platform::SavePanel& panel, platform::SavePanelReply reply) override {
        shownNames.push_back(panel.nameFieldStringValue());
        allowedTypes = panel.allowedContentTypes();
        switch (answer) {
            case Answer::hold:
                held.push_back(reply);
                break;
            case Answer::okInFolder:
                reply.ok(folder / panel.nameFieldStringValue());
                break;
            case Answer::okWithoutFile:
                reply.okWithoutFile();
                break;
            case Answer::cancel:
                reply.cancel();
                break;
        }
    }

    Answer answer = Answer::cancel;
    std::filesystem::path folder;
    std::vector<std::string> shownNames;
    std::vector<std::string> allowedTypes;
    std::vector<platform::SavePanelReply> held;
};

// The share-link window's surroundings on virtual time: the fake console client, the bus with the identity
// app's end, the log, a pasteboard and a scripted save panel presenter.
class ShareLinkTest : public AppHarness {
  protected:
    static constexpr const char* kBaseUrl = "https://share.example.test/s/";
    static constexpr const char* kAppName = "Quarn Test";

    ShareLinkTest() { watchPosts(std::string(common::OVXPostName::message)); }
    // A reply held and never answered keeps its panel, which keeps the presenter.
    ~ShareLinkTest() override { savePanels_->held.clear(); }

    ShareLinkEnvironment shareLinkEnvironment(std::string baseUrl = kBaseUrl) {
        return ShareLinkEnvironment{clock_.loop(),      clock_.pool(), pasteboard_,
                                    std::move(baseUrl), kAppName,      savePanels_};
    }

    // Every notice that reached the identity app so far: a marker is posted last and awaited, so that the
    // notices posted before it have all arrived.
    std::vector<Notice> notices() {
        common::OVXNotificationSender marker(bus_);
        const std::string tag = "marker-" + std::to_string(++markers_);
        marker.postMessage(tag, tag);
        const std::string name(common::OVXPostName::message);
        EXPECT_TRUE(clock_.runUntil([&] {
            const auto posts = postsOf(name);
            return !posts.empty() && posts.back().value("title", "") == tag;
        }));
        std::vector<Notice> found;
        for (const auto& post : postsOf(name)) {
            const auto title = post.value("title", "");
            if (!title.starts_with("marker-")) {
                found.push_back(Notice{title, post.value("message", "")});
            }
        }
        return found;
    }

    // What the user copied before: a text and an image, so that a write that does not clear the pasteboard
    // first leaves something of it behind.
    void copyEarlierContents() {
        pasteboard_.setString("earlier");
        pasteboard_.writeObjects({platform::ui::Image::applicationIcon()});
    }

    platform::Pasteboard pasteboard_;
    std::shared_ptr<ScriptedSavePanelPresenter> savePanels_ = std::make_shared<ScriptedSavePanelPresenter>();

  private:
    int markers_ = 0;
};

}  // namespace quarn::testing
