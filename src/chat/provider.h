#pragma once
// The model's catalog entry and what a run derives from it: image input, price
// ceilings for the provider routing, reasoning settings, and whether its cost data is
// usable. The entry is fetched once per model and process and then kept.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "https_client/client.h"

namespace quorvelle::chat::provider {

// Largest catalog listing accepted; a larger one counts as invalid data.
inline constexpr std::size_t catalog_body_limit = 16 * 1024 * 1024;

// The entry of `model` in a catalog listing's text (read no deeper than any outside
// JSON), or the sentence that ends the run.
Result<nlohmann::json> catalog_entry(std::string_view body, const std::string& model);

// The entry of `model`, from the process-wide cache or from GET base + "/api/v1/models"
// (no credentials). `cancel` aborts the request in flight (the caller says why).
Result<nlohmann::json> model_info(const https_client::Client& client, const std::string& base_url, const std::string& model,
                                  const https_client::Cancel& cancel = {});

bool supports(const nlohmann::json& entry, const std::string& kind);

// {"completion", "image": 0.02, "prompt", "request": 0.01}: twice the price per million
// tokens, bounded.
Result<nlohmann::json> price_caps(const nlohmann::json& entry);

// The extra request parameters of every model request of a run.
Result<nlohmann::json> agent_parameters(const nlohmann::json& entry);

// Checks that the entry's context length and prices are usable.
Result<void> reserve_bound(const nlohmann::json& entry, std::uint64_t images, std::uint64_t output_tokens);

// Empties the process-wide cache (tests and benchmarks start from a cold cache).
void forget_catalog();

}  // namespace quorvelle::chat::provider
