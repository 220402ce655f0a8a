#pragma once
// Commands served by the managers of other subsystems, as far as those managers answer
// today: export jobs and the account. The agent's chat.* commands are served by the chat
// module above; the server hands them to the dispatcher at start-up (add_routes).

#include "engine/project_commands.h"

namespace quorvelle::engine {

Answer export_options(const std::shared_ptr<AppState>& state, Params& params);
Answer export_start(const std::shared_ptr<AppState>& state, Params& params);
Answer export_status(const std::shared_ptr<AppState>& state, Params& params);
Answer export_cancel(const std::shared_ptr<AppState>& state, Params& params);
Answer account_status(const std::shared_ptr<AppState>& state, Params& params);
Answer account_login(const std::shared_ptr<AppState>& state, Params& params);
Answer account_logout(const std::shared_ptr<AppState>& state, Params& params);

}  // namespace quorvelle::engine
