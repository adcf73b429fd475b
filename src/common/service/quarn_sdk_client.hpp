#pragma once

namespace quarn::common {

// The start and stop of the console client's library, once per process: the application owns one, calls
// initializeSDK() before it makes its QuarnService and shutdownSDK() on its way out. Tests subclass it to
// make the start fail.
class QuarnSDKClient {
  public:
    QuarnSDKClient() = default;
    virtual ~QuarnSDKClient();
    QuarnSDKClient(const QuarnSDKClient&) = delete;
    QuarnSDKClient& operator=(const QuarnSDKClient&) = delete;

    // Initialises the TLS library the client uses. Throws SDKError (internal) when it cannot. Calling it
    // again is harmless.
    virtual void initializeSDK();
    // Releases what initializeSDK() set up. Idempotent.
    virtual void shutdownSDK();
};

}  // namespace quarn::common
