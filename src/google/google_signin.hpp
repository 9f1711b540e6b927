#pragma once
// Google sign-in through the user's own browser: a one-shot listener on 127.0.0.1 waits for the
// back end's redirect carrying a one-time code (and our nonce), shows a small result page in the
// browser tab, and the code is redeemed at the back end for an access token.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

struct AppState;

inline constexpr std::chrono::seconds kGoogleWaitLimit{300};
inline constexpr std::chrono::milliseconds kGooglePollInterval{150};
inline constexpr std::string_view kGoogleCancelledText = "Google sign-in was cancelled.";
inline constexpr std::string_view kGoogleTimedOutText = "Google sign-in timed out. Try again.";
inline constexpr std::string_view kGoogleNoCodeText = "Google sent no code back.";
inline constexpr std::string_view kNoTokenIssuedText = "The server did not issue a token";
// Stored, such a token would look signed in while every request fails.
inline constexpr std::string_view kUnusableTokenIssuedText =
    "The server issued a token that cannot be used (it holds control characters or is longer "
    "than 16 KB)";

// The process-wide sign-in generation: every sign-in and every cancel moves it on, and a
// waiting sign-in whose generation is no longer current gives up.
std::uint64_t begin_google_sign_in();  // increments; the new value is the caller's generation
void cancel_google_sign_in();          // increments
std::uint64_t current_google_generation();

// A listening TCP socket on 127.0.0.1 at a port the system chose, non-blocking; closed with
// the object.
class LoopbackListener {
 public:
  // Errors: "Could not open a local port for Google sign-in: <system text>" when it cannot be
  // bound, the system's text alone when the port or the non-blocking mode cannot be set.
  static Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; nothing else changes.
std::string escape_html(std::string_view text);
// The complete HTTP response of the small result page shown in the browser tab.
std::string render_callback_page(std::string_view title, std::string_view message);

// Waits for the redirect that carries `nonce`: gives the code, or the error text (the browser's
// "error" value, cancelled, timed out, no code, or a listener failure). Requests that are not
// the expected redirect are answered and the wait goes on. The listener is closed at the end.
Result<std::string> await_google_callback(const std::string& nonce, std::uint64_t generation,
                                          LoopbackListener listener,
                                          std::chrono::milliseconds limit = kGoogleWaitLimit);
// The body of the waiting task: await_google_callback, with anything thrown turned into an error.
Result<std::string> run_google_wait_task(const std::string& nonce, std::uint64_t generation,
                                         LoopbackListener listener,
                                         std::chrono::milliseconds limit = kGoogleWaitLimit);

// The whole of "vantrelo:loginGoogle" called from the window `caller`: the reply
// {"success": true, "user": ...}, or the failure text. Stores the server URL and token only on
// success. When the browser could not be opened, the wait goes on (the address may be opened
// by hand) and `caller` gets "vantrelo:openFailed" {"what": "signIn", "target": the address}.
Result<Json> login_google(AppState& app, const Json& payload, std::string_view caller,
                          std::chrono::milliseconds limit = kGoogleWaitLimit);

}  // namespace vantrelo
