#pragma once
// The completion model behind every model request of the agent: the request becomes a
// body in the Responses format, sent through the account's hosted inference on the
// transport "responses", and the reply becomes the loop's completion response.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/agent/items.h"
#include "common/result.h"
#include "https_client/client.h"

namespace quorvelle::account {
class Account;
}

namespace quorvelle::chat::agent::responses {

// The body for the one supported route; "Unsupported internal AI route" for any other
// model identifier.
Result<nlohmann::json> hosted_body(const std::string& model, CompletionRequest request);

// The body: tools with nullable optionals and strict marking, the Responses keys of
// the extra parameters and `provider` unchanged; other extra keys are not sent.
Result<nlohmann::json> request_body(const std::string& model, CompletionRequest request);

// The reply read as a Responses response object; a reply carrying a non-null `error`
// fails with the whole reply as compact JSON.
Result<CompletionResponse> response_body(const nlohmann::json& reply);

class Model : public CompletionModel {
public:
    Model(std::shared_ptr<account::Account> account, std::string subject, std::string model);

    Result<CompletionResponse> completion(CompletionRequest request) override;
    // The same, aborting the request in flight when `cancel` answers true.
    Result<CompletionResponse> completion(CompletionRequest request, const https_client::Cancel& cancel);

private:
    std::shared_ptr<account::Account> account_;
    std::string subject_;
    std::string model_;
};

}  // namespace quorvelle::chat::agent::responses
