// orvex-quarn-e2e-share-link: drives the share-link window on the real console client against the stand-in
// console of a run (scripts/run-stack --stand-ins-only), as its user would. It reads the credential
// identity-sim wrote, connects, finds Documents/readme.txt and opens the window of that file: the real view,
// hosted in a window of a headless application, which loads on its own. Then: checks the create form and the
// title "Share readme.txt"; switches the password on, types one and presses "Create and Copy Link" twice
// before either create ends; checks that the console holds one link, that the window shows it under the
// already-exists card, and that the pasteboard holds the link's URL; confirms the card (the display shows
// the link again), edits the link and deletes it, which closes the window; checks that the console holds
// none. Prints "E2E share link: OK" or one "E2E share link failed: <why>" line per failed check, and exits 0
// or 1. It never prints the link's URL or token, nor the password.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/console_client/console_client.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "common/service/quarn_share_link.hpp"
#include "platform/appkit/application.hpp"
#include "platform/appkit/pasteboard.hpp"
#include "platform/appkit/window.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/view_query.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"
#include "sharelink/share_link_model.hpp"
#include "sharelink/share_link_view.hpp"

namespace {

using namespace quarn;
using Json = nlohmann::json;

// The password of the created link; the test script checks that no log or output of the run holds it.
constexpr const char* kPassword = "e2e-Secret-Pa55word-7c1";

using namespace std::chrono_literals;
namespace ui = platform::ui;

struct Scenario {
    platform::Environment& environment;
    platform::DistributedNotificationCenter& bus;
    platform::Application& application;
    std::vector<std::string> failures;

    void check(bool ok, const std::string& what) {
        if (!ok) {
            failures.push_back(what);
        }
    }
};

std::optional<std::string> itemIdNamed(const std::string& body, const std::string& name) {
    const auto json = Json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("items") || !json["items"].is_array()) {
        return std::nullopt;
    }
    for (const auto& item : json["items"]) {
        if (item.is_object() && item.value("name", "") == name && item.contains("id") &&
            item["id"].is_string()) {
            return item["id"].get<std::string>();
        }
    }
    return std::nullopt;
}

asio::awaitable<std::size_t> linksOnConsole(std::shared_ptr<common::QuarnService> client,
                                            std::string consoleId, std::string fileId) {
    const auto answer = co_await client->getFileShareLinks(consoleId, fileId);
    co_return common::QuarnShareLinkListResponse::decode(answer.data).shares.size();
}

// Waits, for up to 10 s, until `done` holds with the model at rest; a short wait more lets the tasks that
// awaited the model end too.
asio::awaitable<bool> settled(std::shared_ptr<ShareLinkModel> model, std::function<bool()> done) {
    for (int step = 0; step < 200; ++step) {
        if (!model->isLoading() && done()) {
            co_await runtime::sleepFor(50ms);
            co_return true;
        }
        co_await runtime::sleepFor(50ms);
    }
    co_return false;
}

asio::awaitable<void> run(Scenario* scenario) {
    auto& environment = scenario->environment;
    const auto credentials = common::OVXKeychainRepository(environment).readConsoleCredentials();
    if (credentials.empty()) {
        scenario->check(false, "the keychain holds no credential");
        co_return;
    }
    const auto consoleId = credentials.front().consoleID;
    std::shared_ptr<common::QuarnService> client = common::makeConsoleClient(environment);
    co_await client->connect(consoleId, credentials.front().token);

    const auto root = co_await client->getRootChildren(consoleId);
    const auto documents = itemIdNamed(root.data, "Documents");
    if (!documents) {
        scenario->check(false, "no Documents folder at the console's root");
        co_return;
    }
    const auto children = co_await client->enumerateItems(consoleId, *documents, 100, std::nullopt, false);
    const auto fileId = itemIdNamed(children.data, "readme.txt");
    if (!fileId) {
        scenario->check(false, "no Documents/readme.txt");
        co_return;
    }

    auto& pasteboard = platform::Pasteboard::general();
    const auto model = std::make_shared<ShareLinkModel>(
        *fileId, client, consoleId, scenario->bus,
        ShareLinkEnvironment{environment.mainLoop, environment.pool, pasteboard,
                             environment.settings.shareLinkBaseUrl, environment.settings.appDisplayName});
    const auto host = std::make_shared<ui::HostingController>(
        std::make_shared<ShareLinkView>(*fileId, model, [](double /*height*/) {}));
    const auto window =
        platform::Window::make(scenario->application, ui::Rect{{0, 0}, {ShareLinkView::kWidth, 420}},
                               platform::WindowStyleMask::titled | platform::WindowStyleMask::closable,
                               platform::BackingStoreType::buffered, false);
    window->setTitle("Share Link");
    window->setContentViewController(host);
    window->makeKeyAndOrderFront();

    const auto find = [&host](std::string_view key) { return ui::ViewQuery::byKey(host->tree(), key); };
    const auto press = [&find](std::string_view key) {
        const auto* node = find(key);
        return node != nullptr && node->press();
    };
    const auto shownURL = [&find] {
        const auto* url = find("shareURL");
        return url ? std::optional<std::string>(url->text) : std::nullopt;
    };

    // The window's own load: no link yet, so the create form.
    const bool loaded = co_await settled(model, [&] { return model->itemName().has_value(); });
    scenario->check(loaded, "the window's load did not end");
    scenario->check(!model->shareLink(), "the file had a link before the test");
    scenario->check(window->title() == "Share readme.txt",
                    "the window is titled \"" + window->title() + "\"");
    scenario->check(ui::ViewQuery::button(host->tree(), "Create and Copy Link") != nullptr,
                    "the window shows no create form");

    // Two presses of "Create and Copy Link" before either create ends.
    const auto* toggle = find("passwordToggle");
    scenario->check(toggle != nullptr && toggle->setOn(true), "the password switch did not turn on");
    const auto* field = find("passwordField");
    scenario->check(field != nullptr && field->type(kPassword), "the password field took no text");
    scenario->check(host->pressButton("Create and Copy Link"), "the first press did nothing");
    scenario->check(host->pressButton("Create and Copy Link"), "the second press did nothing");
    const bool created = co_await settled(model, [&] {
        return model->linkError() == ShareLinkError::alreadyExists() && find("errorTitle") != nullptr;
    });
    scenario->check(created, "the second create did not end on the already-exists card");

    const auto held = co_await linksOnConsole(client, consoleId, *fileId);
    scenario->check(held == 1, "the console holds " + std::to_string(held) + " links after two creates");
    scenario->check(model->shareURL().has_value() && shownURL() == model->shareURL(),
                    "the window does not show the link");
    scenario->check(model->shareURL().has_value() && pasteboard.stringForType() == model->shareURL(),
                    "the pasteboard does not hold the link's URL");
    const auto listed = co_await client->getFileShareLinks(consoleId, *fileId);
    const auto links = common::QuarnShareLinkListResponse::decode(listed.data).shares;
    scenario->check(!links.empty() && links.front().hasPassword, "the console's link has no password");

    // The card's "View Link" loads again and the display shows the link.
    scenario->check(host->pressButton("View Link"), "the card has no \"View Link\" button");
    const bool reloaded =
        co_await settled(model, [&] { return !model->linkError() && shownURL() == model->shareURL(); });
    scenario->check(reloaded && model->shareURL().has_value(),
                    "the display does not show the link after the card");

    // Edit, then delete: the window closes.
    scenario->check(press("editLink"), "the display has no edit button");
    const bool editing = co_await settled(model, [&] { return find("deleteLink") != nullptr; });
    scenario->check(editing, "the update form did not open");
    scenario->check(press("deleteLink") && press("deleteConfirm"), "the delete was not confirmed");
    const bool closed = co_await settled(model, [&] { return !window->isVisible(); });
    scenario->check(closed, "the delete did not close the window");
    scenario->check(!model->shareLink() && !model->linkError(), "the delete did not clear the model's link");
    const auto left = co_await linksOnConsole(client, consoleId, *fileId);
    scenario->check(left == 0, "the console holds " + std::to_string(left) + " links after the delete");

    co_await client->disconnect(consoleId);
}

asio::awaitable<void> runAndStop(Scenario* scenario) {
    try {
        co_await run(scenario);
    } catch (const std::exception& error) {
        scenario->check(false, std::string("error: ") + error.what());
    }
    scenario->environment.mainLoop.stop();
}

}  // namespace

int main() {
    try {
        const auto folders = platform::Folders::fromEnvironment();
        runtime::RealTimerService timers;
        runtime::Pool pool(2, timers);
        runtime::MainLoop loop(timers);
        platform::Environment environment{loop,    pool,
                                          timers,  runtime::SystemWallClock::instance(),
                                          folders, platform::loadSettings(folders.settingsFile()).settings};
        common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::info, false);
        platform::DistributedNotificationCenter bus(environment, "orvex-quarn");
        platform::NotificationCenter notifications;
        platform::Application application(loop, notifications, [](int /*status*/) {});
        Scenario scenario{environment, bus, application, {}};
        runtime::spawn(runtime::MainExecutor(loop), runAndStop(&scenario));
        loop.run();
        pool.shutdown();
        common::QuarnLog::shutdown();
        for (const auto& failure : scenario.failures) {
            std::printf("E2E share link failed: %s\n", failure.c_str());
        }
        if (scenario.failures.empty()) {
            std::printf("E2E share link: OK\n");
        }
        return scenario.failures.empty() ? EXIT_SUCCESS : EXIT_FAILURE;
    } catch (const std::exception& error) {
        std::printf("E2E share link failed: %s\n", error.what());
        return EXIT_FAILURE;
    }
}
