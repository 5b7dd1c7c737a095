#include "gantrel/record_api.h"

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "gantrel/signing.h"

namespace gantrel {

namespace {

constexpr std::size_t kQuotedBody = 300;

// What the platform says went wrong, if it says so; else the start of the body.
std::string error_text(const io::HttpResponse& response) {
  if (const auto answer = base::try_parse_json(response.body)) {
    for (const auto* key : {"message", "hydra:description", "detail"}) {
      if (const auto& said = (*answer)[key]; said.is_text()) return said.as_text();
    }
  }
  return base::to_valid_utf8(base::first_code_points(response.body, kQuotedBody));
}

}  // namespace

base::Value maybe_json_or_raise(const io::HttpResponse& response) {
  if (response.status >= 400) {
    throw StatusError(response.status, fmt::format("{} answered by the record API: {}",
                                                   response.status, error_text(response)));
  }
  if (base::trim(response.body).empty()) return {};
  return base::parse_json(response.body);
}

RecordApi::RecordApi(const base::Settings& settings, io::HttpClient& http)
    : settings_(settings), http_(http) {}

base::Value RecordApi::make_request(std::string_view path, std::string_view method,
                                    const base::Value& body, const Caller& caller) {
  std::string_view base_url = settings_.gantrel_url;
  if (base_url.ends_with('/')) base_url.remove_suffix(1);
  io::HttpRequest request{.method = std::string(method),
                          .target = fmt::format("{}{}", base_url, path),
                          .headers = {{"Accept", "application/json"}}};
  if (!body.is_null()) {
    request.body = base::to_json(body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  sign(request, caller.auth_info, Keys::of(settings_));
  io::HttpResponse response;
  try {
    response = http_.send(request, {.deadline = caller.deadline, .verify = true});
  } catch (const base::Unavailable& error) {
    // The platform is no server of this service's own: its absence fails the call, not the task.
    throw base::Error("ConnectionError", error.what());
  }
  return maybe_json_or_raise(response);
}

}  // namespace gantrel
