// An orvo-mesh -j document read back by the Slurm tests: its members looked up leniently, so that
// a missing or mistyped member fails the comparison that uses it rather than the whole test.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "support/process.hpp"

namespace orvo::testing {

// The number at `key`, -1 when there is none.
inline double number(const boost::json::object& object, const char* key) {
  const boost::json::value* value = object.if_contains(key);
  return value != nullptr && value->is_number() ? value->to_number<double>() : -1;
}

// The string at `key`, empty when there is none.
inline std::string text(const boost::json::object& object, const char* key) {
  const boost::json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
}

// The object at `key`, empty when there is none.
inline const boost::json::object& member(const boost::json::object& object, const char* key) {
  static const boost::json::object kNone;
  const boost::json::value* value = object.if_contains(key);
  return value != nullptr && value->is_object() ? value->get_object() : kNone;
}

// The array at `key`, empty when there is none.
inline const boost::json::array& array(const boost::json::object& object, const char* key) {
  static const boost::json::array kNone;
  const boost::json::value* value = object.if_contains(key);
  return value != nullptr && value->is_array() ? value->get_array() : kNone;
}

// The run's standard output as one JSON object; a failure of the test and an empty object when
// it is none.
inline boost::json::object document(const Outcome& run) {
  boost::system::error_code failed;
  boost::json::value value = boost::json::parse(run.out, failed);
  EXPECT_FALSE(failed) << failed.message() << "\n" << run.out << run.err;
  return value.is_object() ? value.as_object() : boost::json::object();
}

}  // namespace orvo::testing
