// orvex-quarn-e2e-share-link: drives the share-link model on the real console client against the stand-in
// console of a run (scripts/run-stack --stand-ins-only), as the share-link window would. It reads the
// credential identity-sim wrote, connects, finds Documents/readme.txt, then: loads; starts two creates
// with a password before either ends; checks that the console holds one link, that the model holds it and
// ends on the already-exists card, and that the pasteboard holds the link's URL; deletes the link and
// checks that the console holds none. Prints "E2E share link: OK" or one "E2E share link failed: <why>"
// line per failed check, and exits 0 or 1. It never prints the link's URL or token, nor the password.
#include <cstdio>
#include <cstdlib>
#include <exception>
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
#include "platform/appkit/pasteboard.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/environment.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"
#include "sharelink/share_link_model.hpp"

namespace {

using namespace quarn;
using Json = nlohmann::json;

// The password of the created link; the test script checks that no log or output of the run holds it.
constexpr const char* kPassword = "e2e-Secret-Pa55word-7c1";

struct Scenario {
    platform::Environment& environment;
    platform::DistributedNotificationCenter& bus;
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
    co_await model->load();
    scenario->check(!model->shareLink(), "the file had a link before the test");
    scenario->check(model->itemName() == "readme.txt", "the item's name was not read");

    common::QuarnShareLinkParams params;
    params.password = kPassword;
    const runtime::MainExecutor main(environment.mainLoop);
    auto first = runtime::spawn(main, model->createShareLink(params));
    auto second = runtime::spawn(main, model->createShareLink(params));
    co_await first.finished();
    co_await second.finished();

    const auto held = co_await linksOnConsole(client, consoleId, *fileId);
    scenario->check(held == 1, "the console holds " + std::to_string(held) + " links after two creates");
    scenario->check(model->shareLink().has_value(), "the model holds no link after the creates");
    scenario->check(model->linkError() == ShareLinkError::alreadyExists(),
                    "the second create did not end on the already-exists card");
    scenario->check(model->shareURL().has_value() && pasteboard.stringForType() == model->shareURL(),
                    "the pasteboard does not hold the link's URL");
    const auto listed = co_await client->getFileShareLinks(consoleId, *fileId);
    const auto links = common::QuarnShareLinkListResponse::decode(listed.data).shares;
    scenario->check(!links.empty() && links.front().hasPassword, "the console's link has no password");

    model->setLinkError(std::nullopt);
    co_await model->deleteShareLink();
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
        Scenario scenario{environment, bus, {}};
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
