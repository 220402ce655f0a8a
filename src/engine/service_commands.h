#pragma once
// Commands served by the managers of other subsystems, as far as those managers answer
// today: export jobs, the account and agent runs.

#include "engine/project_commands.h"

namespace quorvelle::engine {

Answer export_options(const std::shared_ptr<AppState>& state, Params& params);
Answer export_start(const std::shared_ptr<AppState>& state, Params& params);
Answer export_status(const std::shared_ptr<AppState>& state, Params& params);
Answer export_cancel(const std::shared_ptr<AppState>& state, Params& params);
Answer account_status(const std::shared_ptr<AppState>& state, Params& params);
Answer account_login(const std::shared_ptr<AppState>& state, Params& params);
Answer account_logout(const std::shared_ptr<AppState>& state, Params& params);
Answer chat_status(const std::shared_ptr<AppState>& state, Params& params);
Answer chat_start(const std::shared_ptr<AppState>& state, Params& params);
Answer chat_send(const std::shared_ptr<AppState>& state, Params& params);
Answer chat_history(const std::shared_ptr<AppState>& state, Params& params);
Answer chat_poll(const std::shared_ptr<AppState>& state, Params& params);
Answer chat_cancel(const std::shared_ptr<AppState>& state, Params& params);

}  // namespace quorvelle::engine
