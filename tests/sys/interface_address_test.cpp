#include "sys/interface_address.hpp"

#include <gtest/gtest.h>

namespace orvo::sys {
namespace {

TEST(InterfaceAddress, GivesTheInterfacesIpv4AddressOrSaysWhyNot) {
  const Expected<std::string> loopback = interface_address("lo");
  ASSERT_TRUE(loopback.has_value()) << loopback.error().message();
  EXPECT_EQ(*loopback, "127.0.0.1");

  const Expected<std::string> missing = interface_address("orvo-none0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no interface orvo-none0 on this host");
  // A name is the whole name, not a prefix of one.
  EXPECT_FALSE(interface_address("l").has_value());
}

}  // namespace
}  // namespace orvo::sys
