/*
 * Turns the share-link model's state into the window's content and the user's actions into model
 * operations. Each body() picks one of spinner, edit form, create form and link display, and lays
 * the error card over it. The callbacks capture the model and a handle to the view's state, never
 * the view, and start coroutines on the main loop. Their results come back as model state,
 * linkError() above all, which decides whether editing ends or the window closes.
 */
#include "sharelink/share_link_view.hpp"

#include <utility>

#include "platform/appkit/window.hpp"
#include "runtime/main_executor.hpp"
#include "sharelink/create_share_link_view.hpp"
#include "sharelink/share_link_display_view.hpp"
#include "sharelink/share_link_error_view.hpp"
#include "sharelink/update_share_link_view.hpp"

namespace quarn {

namespace ui = platform::ui;

namespace {

// publishHeight and onPreferenceChange in body() must use this same key, or the measured height
// would not reach the reporter.
constexpr const char* kContentHeightKey = "ShareLinkContentHeightKey";

using ShareLinkViewStateHandle = ui::StateHandle<ShareLinkViewState>;
using SharedViewEnvironment = std::shared_ptr<const ui::ViewEnvironment>;

// Gives null when there is no environment or the window is already gone, so a task that ends late
// does not keep a window alive.
std::shared_ptr<platform::Window> hostingWindowOf(const SharedViewEnvironment& environment) {
    return environment ? environment->hostingWindow.lock() : nullptr;
}

// The spawned task is not kept, so nothing here can cancel it later: onDisappear and the
// destructor reach just the initial load. `body` must therefore own whatever it uses.
void spawnOnMain(const ShareLinkModel& model, asio::awaitable<void> body) {
    runtime::spawn(runtime::MainExecutor(model.environment().mainLoop), std::move(body));
}

// The tasks of the actions. Each holds the model and refers to the view's state and window weakly.

asio::awaitable<void> editShareLink(std::shared_ptr<ShareLinkModel> model, ShareLinkViewStateHandle state) {
    const bool allowed = co_await model->checkShareLinkFeature(ShareLinkOperation::update);
    if (!allowed) {
        co_return;
    }
    // Reading the links again first lets the form start from the console's present expiry, limit
    // and password flag. False may come without an error, when the file has no link any more;
    // editing then stays off.
    const bool held = co_await model->refreshLinkForEditing();
    if (held) {
        state.update([](ShareLinkViewState& s) { s.isEditing = true; });
    }
}

asio::awaitable<void> updateShareLink(std::shared_ptr<ShareLinkModel> model, ShareLinkViewStateHandle state,
                                      common::QuarnShareLinkParams params) {
    co_await model->updateShareLink(std::move(params));
    // The operation returns nothing, so linkError() is the sign of success. On an error the form
    // stays open with the user's input.
    if (!model->linkError()) {
        state.update([](ShareLinkViewState& s) { s.isEditing = false; });
    }
}

asio::awaitable<void> deleteShareLink(std::shared_ptr<ShareLinkModel> model, ShareLinkViewStateHandle state,
                                      SharedViewEnvironment environment) {
    co_await model->deleteShareLink();
    if (model->linkError()) {
        co_return;
    }
    state.update([](ShareLinkViewState& s) { s.isEditing = false; });
    // The window closes just when no link is held after the delete. If another operation has
    // stored one meanwhile, the window stays open and shows it.
    if (!model->shareLink()) {
        ShareLinkWindowActions::closeWindow(hostingWindowOf(environment));
    }
}

// `error` must not refer into the model's own linkError(): the first line clears that, and the
// switch reads `error` afterwards.
void handleShareLinkError(const std::shared_ptr<ShareLinkModel>& model,
                          const SharedViewEnvironment& environment, const ShareLinkError& error) {
    model->setLinkError(std::nullopt);
    switch (error.kind()) {
        case ShareLinkError::Kind::fileNotFound:
            ShareLinkWindowActions::closeWindow(hostingWindowOf(environment));
            break;
        // The create stopped at a link that already existed. Loading again reads the name and the
        // link afresh, and the display takes the place of the create form.
        case ShareLinkError::Kind::alreadyExists:
            spawnOnMain(*model, model->load());
            break;
        case ShareLinkError::Kind::disabled:
        case ShareLinkError::Kind::serverError:
        case ShareLinkError::Kind::timeout:
            break;
    }
}

}  // namespace

// `model` must not be null, and consoleId_ has to be initialised before model_, which moves the
// pointer away. The height reporter is shared so that the callback in body() can hold it without
// holding the view.
ShareLinkView::ShareLinkView(std::string fileId, std::shared_ptr<ShareLinkModel> model,
                             std::function<void(double height)> onContentHeightChange)
    : fileId_(std::move(fileId)),
      consoleId_(model->consoleId()),
      model_(std::move(model)),
      heightReporter_(std::make_shared<ShareLinkContentHeightReporter>(std::move(onContentHeightChange))) {}

// Covers a view that is destroyed without having disappeared first.
ShareLinkView::~ShareLinkView() {
    loadTask_.cancel();
}

ShareLinkViewState ShareLinkView::initialState(const ui::ViewEnvironment& /*environment*/) const {
    return ShareLinkViewState{};
}

void ShareLinkView::onAppear() {
    // Keeps a repeated appearance from starting a second load beside the one already held.
    if (!loadTask_) {
        loadTask_ = runtime::spawn(runtime::MainExecutor(model_->environment().mainLoop), model_->load());
    }
}

void ShareLinkView::onDisappear() {
    loadTask_.cancel();
}

void ShareLinkView::closeWindow() const {
    ShareLinkWindowActions::closeWindow(environment().hostingWindow.lock());
}

void ShareLinkView::updateWindowTitle(const std::optional<std::string>& itemName) const {
    ShareLinkWindowActions::updateWindowTitle(environment().hostingWindow.lock(), itemName);
}

void ShareLinkView::handleErrorAction(const ShareLinkError& error) const {
    handleShareLinkError(model_, sharedEnvironment(), error);
}

// seenItemName_ is an optional of an optional: the outer one says whether a name was ever looked
// at, the inner one is the name. If the first look finds none, that is just recorded; when "a.pdf"
// arrives the title changes once, and later bodies with the same name do nothing.
void ShareLinkView::followItemName() {
    const auto& itemName = model_->itemName();
    if (!seenItemName_) {
        seenItemName_ = itemName;
        return;
    }
    if (*seenItemName_ == itemName) {
        return;
    }
    seenItemName_ = itemName;
    updateWindowTitle(itemName);
}

ui::ViewNode ShareLinkView::content() const {
    const auto& model = *model_;
    const auto& link = model.shareLink();
    const auto handle = stateHandle();
    const auto environment = sharedEnvironment();
    const std::shared_ptr<ShareLinkModel> shared = model_;

    // The order of these tests matters. The spinner needs loading without a link, so an update or
    // a reload with a link held leaves the present form on screen.
    if (model.isLoading() && !link) {
        auto spinner = ui::progressView();
        spinner.fillWidth(kSpinnerHeight).id("loading");
        return spinner;
    }
    // isEditing can still be true after the link is gone, so the link is tested too; such a state
    // falls through to the create form.
    if (state().isEditing && link) {
        auto onUpdate = [shared, handle](const common::QuarnShareLinkParams& params) {
            // The parameters arrive by reference but are copied into the coroutine, which goes on
            // after this callback has returned.
            spawnOnMain(*shared, updateShareLink(shared, handle, params));
        };
        auto onDelete = [shared, handle, environment] {
            spawnOnMain(*shared, deleteShareLink(shared, handle, environment));
        };
        auto onCancel = [handle] { handle.update([](ShareLinkViewState& s) { s.isEditing = false; }); };
        return ui::embed(std::make_shared<UpdateShareLinkView>(model.expiryDisplayText(), link->accessLimit,
                                                               link->hasPassword, std::move(onUpdate),
                                                               std::move(onDelete), std::move(onCancel)));
    }
    if (!link) {
        // Calls the model directly, since no view state has to change afterwards: once a link is
        // held, the display is chosen by itself.
        auto onCreate = [shared](const common::QuarnShareLinkParams& params) {
            spawnOnMain(*shared, shared->createShareLink(params));
        };
        auto onCancel = [environment] { ShareLinkWindowActions::closeWindow(hostingWindowOf(environment)); };
        return ui::embed(std::make_shared<CreateShareLinkView>(std::move(onCreate), std::move(onCancel)));
    }
    auto onEditLink = [shared, handle] { spawnOnMain(*shared, editShareLink(shared, handle)); };
    // A link is certain at this point, so shareURL() has a value and the empty fallback just
    // unwraps the optional.
    return ui::embed(std::make_shared<ShareLinkDisplayView>(model.shareURL().value_or(""), model.itemName(),
                                                            std::move(onEditLink), model_->ovxSender(),
                                                            model.environment()));
}

ui::ViewNode ShareLinkView::errorLayer() const {
    const auto& error = model_->linkError();
    if (!error) {
        // An empty layer keeps the content's place in the tree whether or not a card shows.
        auto none = ui::zstack({});
        none.id("noError");
        return none;
    }
    // The error is captured by copy, because handling it clears the model's own.
    auto onPrimary = [model = model_, environment = sharedEnvironment(), shown = *error] {
        handleShareLinkError(model, environment, shown);
    };
    return ui::embed(std::make_shared<ShareLinkErrorView>(
        ShareLinkErrorCardTexts{error->title(), error->message(), error->buttonTitle()},
        std::move(onPrimary)));
}

ui::ViewNode ShareLinkView::body() {
    // Done on each build, before the content, so a new name reaches the window title without a
    // separate observer.
    followItemName();

    auto root = ui::zstack({content()});
    // The width is fixed and the height follows the content, which reports it so that the window
    // can adapt. While an error is set, a minimum height makes room for the card, because an
    // overlay does not enlarge what it covers.
    root.id("shareLinkContent")
        .frame(kWidth, std::nullopt)
        .minFrame(std::nullopt, model_->linkError() ? kErrorMinHeight : 0)
        .attribute("fixedSize", "horizontal: false, vertical: true")
        .publishHeight(kContentHeightKey)
        .onPreferenceChange(kContentHeightKey,
                            [reporter = heightReporter_](double height) { reporter->report(height); })
        .attribute("preferredColorScheme", "light")
        .overlay(errorLayer(), ui::Alignment::center);
    return root;
}

}  // namespace quarn
