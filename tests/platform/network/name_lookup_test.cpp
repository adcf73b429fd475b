/*
 * Checks how a getaddrinfo answer is reduced to one IPv4 address, and how a blocking lookup is
 * kept off the caller's thread. Hand-built addrinfo lists go straight to readIPv4Answer, so odd
 * entries can be tried without a resolver; one test asks the real system for localhost. The last
 * test gives BlockingNameLookup a lookup function of its own, awaits the answer in a coroutine on
 * a strand, and compares the thread ids recorded on both sides.
 */
#include "platform/network/name_lookup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::platform {
namespace {

// One entry of a crafted getaddrinfo answer.
struct Entry {
    int family = AF_INET;
    const char* address = nullptr;  // dotted quad (AF_INET) or IPv6 text; null: no address
    // Stated apart from the address, so an entry can hold a whole address and yet claim too few
    // bytes for one.
    socklen_t length = sizeof(sockaddr_in);
};

// A getaddrinfo-shaped list of the entries, owning its storage.
class CraftedAnswer {
  public:
    // Both vectors get their full size before a pointer into them is taken: ai_addr points into
    // storage_ and ai_next into nodes_, so growing either one later would leave the list dangling.
    // A copy would still point into the vectors it was copied from.
    explicit CraftedAnswer(const std::vector<Entry>& entries)
        : nodes_(entries.size()), storage_(entries.size()) {
        for (std::size_t index = 0; index < entries.size(); ++index) {
            auto& node = nodes_[index];
            node.ai_family = entries[index].family;
            node.ai_socktype = SOCK_STREAM;
            node.ai_addrlen = entries[index].length;
            if (entries[index].address != nullptr) {
                if (entries[index].family == AF_INET6) {
                    auto* address = reinterpret_cast<sockaddr_in6*>(&storage_[index]);
                    address->sin6_family = AF_INET6;
                    inet_pton(AF_INET6, entries[index].address, &address->sin6_addr);
                } else {
                    auto* address = reinterpret_cast<sockaddr_in*>(&storage_[index]);
                    address->sin_family = static_cast<sa_family_t>(entries[index].family);
                    inet_pton(AF_INET, entries[index].address, &address->sin_addr);
                }
                node.ai_addr = reinterpret_cast<sockaddr*>(&storage_[index]);
            }
            node.ai_next = index + 1 < entries.size() ? &nodes_[index + 1] : nullptr;
        }
    }
    // An empty vector has no first node, so an empty answer is the null list.
    const addrinfo* list() const { return nodes_.empty() ? nullptr : nodes_.data(); }

  private:
    std::vector<addrinfo> nodes_;
    std::vector<sockaddr_storage> storage_;
};

TEST(NameLookupTest, OnlyAWholeIPv4EntryCountsAndTheFirstOneWins) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        IPv4LookupResult expected;
    };
    const std::vector<Case> cases{
        {"one address", {{AF_INET, "192.168.1.7"}}, {"192.168.1.7", ""}},
        {"the first of two", {{AF_INET, "8.8.8.8"}, {AF_INET, "10.0.0.1"}}, {"8.8.8.8", ""}},
        {"an IPv6 entry first",
         {{AF_INET6, "fe80::1", sizeof(sockaddr_in6)}, {AF_INET, "10.0.0.1"}},
         {"10.0.0.1", ""}},
        {"a short address first",
         {{AF_INET, "10.0.0.9", sizeof(sockaddr_in) - 1}, {AF_INET, "10.0.0.1"}},
         {"10.0.0.1", ""}},
        {"no address first", {{AF_INET, nullptr}, {AF_INET, "10.0.0.1"}}, {"10.0.0.1", ""}},
        {"nothing usable",
         {{AF_INET6, "::1", sizeof(sockaddr_in6)}, {AF_INET, nullptr}},
         {std::nullopt, "no IPv4 address in answer"}},
        {"an empty list", {}, {std::nullopt, "no IPv4 address in answer"}},
    };
    for (const auto& c : cases) {
        const CraftedAnswer answer(c.entries);
        EXPECT_EQ(readIPv4Answer(0, answer.list()), c.expected) << c.name;
    }
    // With an error code there is no list to read, and the reason is the resolver's own text for
    // that code.
    EXPECT_EQ(readIPv4Answer(EAI_NONAME, nullptr),
              (IPv4LookupResult{std::nullopt, gai_strerror(EAI_NONAME)}));
}

TEST(NameLookupTest, TheSystemLookupAnswersLocalhost) {
    const auto answer = lookUpIPv4("localhost");
    ASSERT_TRUE(answer.address) << answer.reason;
    // rfind from position 0 can match only at the start, so this accepts the whole 127.x range.
    EXPECT_EQ(answer.address->rfind("127.", 0), 0u) << *answer.address;
}

class BlockingNameLookupTest : public testing::ManualClockTest {};

TEST_F(BlockingNameLookupTest, LooksUpOnItsOwnThreadsAndResumesTheCallerOnceOnItsStrand) {
    std::atomic<int> calls{0};
    std::thread::id lookupThread;
    BlockingNameLookup lookup(2, [&](const std::string& host) {
        ++calls;
        lookupThread = std::this_thread::get_id();
        return host == "nas.local" ? IPv4LookupResult{"192.168.1.7", ""}
                                   : IPv4LookupResult{std::nullopt, "none"};
    });
    const auto strand = clock_.pool().makeStrand();
    struct Seen {
        std::optional<IPv4LookupResult> answer;
        bool onStrand = false;
        std::thread::id thread;
        std::atomic<int> resumed{0};
    } seen;
    // Takes what it needs as parameters, which a coroutine copies into its frame; captures would
    // stay in the lambda object.
    const auto ask = [](BlockingNameLookup* lookup, runtime::Strand strand,
                        Seen* out) -> asio::awaitable<void> {
        out->answer = co_await lookup->firstIPv4Address("nas.local");
        out->onStrand = strand.running_in_this_thread();
        out->thread = std::this_thread::get_id();
        // Last, because the test thread reads the other fields as soon as it sees this count.
        ++out->resumed;
    };
    runtime::spawn(strand, ask(&lookup, strand, &seen));
    ASSERT_TRUE(clock_.runUntil([&] { return seen.resumed.load() == 1; }));
    EXPECT_EQ(seen.answer, (IPv4LookupResult{"192.168.1.7", ""}));
    EXPECT_TRUE(seen.onStrand);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(lookupThread, seen.thread);
    EXPECT_NE(lookupThread, std::this_thread::get_id());  // nor the main loop's
}

}  // namespace
}  // namespace quarn::platform
