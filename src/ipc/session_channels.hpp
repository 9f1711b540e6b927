#pragma once
// A session's end, as the bar's End asks for it and as the program does it itself when the
// bar's page is gone for good.
namespace vantrelo {

struct AppState;

// Ends the active conversation (its running answer is cancelled and stored as interrupted) and
// stops every speech stream and audio capture; whether an answer was cancelled.
bool end_active_session(AppState& app);

// Clears the session flag, hides the bar and brings the setup window back, told the session
// has finished.
void finish_active_session(AppState& app);

}  // namespace vantrelo
