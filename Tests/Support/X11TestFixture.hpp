#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora::testing {

// A test with its own X server and a client connected to it.
class X11TestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = XvfbServer::start(&error);
    ASSERT_NE(server_, nullptr) << error;
    client_ = X11TestClient::connect(server_->display());
    ASSERT_NE(client_, nullptr);
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<X11TestClient> client_;
};

}  // namespace velmora::testing
