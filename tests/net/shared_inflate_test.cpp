#include "net/shared_inflate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/net_loopback.h"
#include "utils/payload_codec.h"

namespace {

using std::chrono::milliseconds;

std::atomic<int> attempts{0};
std::promise<void> helperStarted;
std::shared_future<void> helperMayGoOn;

// Inflates as zlibUnpack does; the first call (the helper's) holds until the test lets it go on.
bool heldInflate(const void* input, std::size_t length, std::vector<char>& output, int32_t offset) {
  if (attempts.fetch_add(1) == 0) {
    helperStarted.set_value();
    helperMayGoOn.wait();
  }
  return utils::zlibUnpack(input, length, output, offset);
}

// A reader that leaves its read early (its connection is closing) settles: bodies nobody has
// taken are never inflated, and settle returns only once the body the helper is inflating is
// done, since the bytes it reads are about to be reused.
TEST(SharedInflate, SettleWaitsForTheBodyInFlightAndLeavesTheRest) {
  const std::string text(4000, 'q');
  std::vector<char> stream;
  ASSERT_TRUE(utils::zlibPack(text.data(), text.size(), stream, 0));
  attempts = 0;
  helperStarted = std::promise<void>();
  std::promise<void> goOn;
  helperMayGoOn = goOn.get_future().share();
  testsupport::NetIoThread pool;
  auto shared = std::make_shared<net::SharedInflate>(4, &heldInflate);
  for (std::size_t i = 0; i < 4; ++i) {
    shared->setBody(i, stream.data(), static_cast<uint32_t>(stream.size()));
  }
  net::SharedInflate::helpOn(shared, pool.io().get_executor());
  ASSERT_EQ(helperStarted.get_future().wait_for(milliseconds(3000)), std::future_status::ready);

  auto settled = std::async(std::launch::async, [&] { shared->settle(); });
  EXPECT_EQ(settled.wait_for(milliseconds(100)), std::future_status::timeout);
  goOn.set_value();
  ASSERT_EQ(settled.wait_for(milliseconds(3000)), std::future_status::ready);
  EXPECT_EQ(attempts.load(), 1);
}

}  // namespace
