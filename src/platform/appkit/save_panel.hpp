#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/modal_session.hpp"

namespace quarn::runtime {
class MainLoop;
}

namespace quarn::platform {

class SavePanel;

// The user's answer to one save panel, now or later: OK with the chosen file, OK without one, or cancel.
// The first answer counts; later ones, and answers after the loop has gone, do nothing. The panel's
// completion runs on the main loop as a job of its own, never inside the call that answers. Copyable;
// main thread only.
class SavePanelReply {
  public:
    void ok(std::filesystem::path file) const { answer(ModalResponseCode::ok, std::move(file)); }
    void okWithoutFile() const { answer(ModalResponseCode::ok, std::nullopt); }
    void cancel() const { answer(ModalResponseCode::cancel, std::nullopt); }

  private:
    friend class SavePanel;
    struct Pending;
    explicit SavePanelReply(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
    void answer(ModalResponse response, std::optional<std::filesystem::path> file) const;

    std::shared_ptr<Pending> pending_;
};

// Stands in for the user in front of a save panel: shown each panel once it has begun, it answers through
// the reply, at once or later. Main thread only.
class SavePanelPresenter {
  public:
    virtual ~SavePanelPresenter() = default;
    virtual void present(const SavePanel& panel, SavePanelReply reply) = 0;
};

// The presenter of a program without a user at its windows: logs the proposed name and cancels.
class LoggingSavePanelPresenter final : public SavePanelPresenter {
  public:
    void present(const SavePanel& panel, SavePanelReply reply) override;
};

// A save panel shown on its own, not attached to a window. begin() returns at once; on a later turn of the
// main loop the presenter is shown the panel, and once it answers the completion gets the response
// (ModalResponseCode::ok or ::cancel), exactly once, from a job of its own on the main loop. The panel and
// its completion are kept alive until then, however the caller lets go of them. After an OK with a file,
// url() is that file, with the extension of the first allowed type added when the name ends in none of the
// allowed ones, in any case ("report" becomes "report.png", "report.PNG" stays). Main thread only.
class SavePanel : public std::enable_shared_from_this<SavePanel> {
  public:
    using Completion = std::function<void(ModalResponse)>;

    // A null presenter means a LoggingSavePanelPresenter. The loop must outlive the panel's answer.
    static std::shared_ptr<SavePanel> make(runtime::MainLoop& loop,
                                           std::shared_ptr<SavePanelPresenter> presenter = nullptr);

    // File name extensions without the dot ("png"), in order of preference; empty allows any.
    void setAllowedContentTypes(std::vector<std::string> extensions) {
        allowedTypes_ = std::move(extensions);
    }
    const std::vector<std::string>& allowedContentTypes() const { return allowedTypes_; }
    void setNameFieldStringValue(std::string name) { nameFieldStringValue_ = std::move(name); }
    const std::string& nameFieldStringValue() const { return nameFieldStringValue_; }

    // Shows the panel. A second call while the panel is up does nothing.
    void begin(Completion completion);
    bool isShowing() const { return showing_; }
    // The chosen file once the panel ended with OK and a file; none otherwise.
    const std::optional<std::filesystem::path>& url() const { return url_; }

  private:
    SavePanel(runtime::MainLoop& loop, std::shared_ptr<SavePanelPresenter> presenter)
        : loop_(loop), presenter_(std::move(presenter)) {}
    friend class SavePanelReply;
    void finish(ModalResponse response, std::optional<std::filesystem::path> file, Completion completion);
    std::filesystem::path withAllowedExtension(std::filesystem::path file) const;

    runtime::MainLoop& loop_;
    std::shared_ptr<SavePanelPresenter> presenter_;
    std::vector<std::string> allowedTypes_;
    std::string nameFieldStringValue_;
    std::optional<std::filesystem::path> url_;
    bool showing_ = false;
};

}  // namespace quarn::platform
