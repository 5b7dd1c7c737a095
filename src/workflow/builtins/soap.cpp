#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <pugixml.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "io/http_client.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/entries.h"
#include "workflow/builtins/network.h"
#include "workflow/errors/catalogue.h"
#include "workflow/services.h"

// Steps that call the operations of a SOAP service: one step configures the client for the walk,
// later ones call through it.
namespace workflow::builtins {
namespace {

using base::Map;
using base::Value;

// Where the walk's resources keep the client.
constexpr std::string_view kResourceKey = "soap_client";
constexpr std::string_view kEnvelope11 = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kEnvelope12 = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kWsdlSoap12 = "http://schemas.xmlsoap.org/wsdl/soap12/";

// Documents are parsed without their document type declaration, so that no entity of one, an
// external one least of all, is ever expanded.
constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_doctype;

struct SoapConfig {
  std::string endpoint;
  std::string version = "1.1";
  std::string target_namespace;
  // The SOAPAction of each operation that the service description names.
  Map actions;
  base::Map headers;
  bool verify = true;
  base::Duration timeout = std::chrono::seconds(kDefaultNetworkTimeout);

  Map describe() const {
    base::List operations;
    for (const auto& [name, action] : actions) operations.emplace_back(name);
    return {{"endpoint", endpoint},
            {"version", version},
            {"namespace", target_namespace},
            {"operations", operations}};
  }
};

// The client of a walk. Its settings never change once made, so branches share it freely.
class SoapClient : public base::Object {
 public:
  explicit SoapClient(SoapConfig config) : config_(std::move(config)) {}

  std::string_view type_name() const override { return "SoapClient"; }
  std::string repr() const override { return "<soap client " + config_.endpoint + ">"; }
  Value plain() const override { return config_.describe(); }
  const SoapConfig& config() const { return config_; }

 private:
  const SoapConfig config_;
};

std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace URI that a node's prefix stands for, looked up through its ancestors.
std::string namespace_of(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  const std::string attribute =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node at = node; at; at = at.parent()) {
    if (const pugi::xml_attribute declared = at.attribute(attribute.c_str())) {
      return declared.value();
    }
  }
  return {};
}

pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (const pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

// A description nested past base::kMaxDepth fails the step with RecursionError.
void each_descendant(const pugi::xml_node& node, std::string_view name,
                     const std::function<void(const pugi::xml_node&)>& act) {
  const base::DepthGuard depth;
  for (const pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (local_name(child) == name) act(child);
    each_descendant(child, name, act);
  }
}

pugi::xml_document parse(std::string_view text, std::string_view what) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_auto);
  if (!parsed) {
    throw base::value_error("The {} is no well-formed XML: {} at byte {}.", what,
                            parsed.description(), parsed.offset);
  }
  return document;
}

// What a service description says: its namespace, its address and its operations' actions.
void read_wsdl(std::string_view text, SoapConfig& config, bool version_given) {
  const pugi::xml_document document = parse(text, "service description");
  const pugi::xml_node definitions = document.document_element();
  config.target_namespace = definitions.attribute("targetNamespace").value();
  each_descendant(definitions, "port", [&](const pugi::xml_node& port) {
    const pugi::xml_node address = child_named(port, "address");
    if (!address || !config.endpoint.empty()) return;
    config.endpoint = address.attribute("location").value();
    if (!version_given && namespace_of(address) == kWsdlSoap12) config.version = "1.2";
  });
  each_descendant(definitions, "binding", [&](const pugi::xml_node& binding) {
    for (const pugi::xml_node operation : binding.children()) {
      if (local_name(operation) != "operation") continue;
      const pugi::xml_node inner = child_named(operation, "operation");
      config.actions.set(operation.attribute("name").value(),
                         inner ? inner.attribute("soapAction").value() : "");
    }
  });
}

std::string text_of(const Value& value) {
  if (value.is_text()) return value.as_text();
  if (value.is_bool()) return value.as_bool() ? "true" : "false";
  if (value.is_null()) return {};
  return base::to_json(value);
}

// A name that XML accepts for an element: a letter or "_", then letters, digits, "_", "-", ".".
bool is_element_name(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  if (!letter(name.front())) return false;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return !base::to_lower(name.substr(0, 3)).starts_with("xml");
}

void append_value(pugi::xml_node parent, std::string_view name, const Value& value) {
  if (!is_element_name(name)) {
    throw base::value_error("The argument 'params' holds '{}', which is no XML element name.",
                            base::first_code_points(name, kQuotedText));
  }
  if (value.is_list()) {
    for (const Value& each : value.as_list()) append_value(parent, name, each);
    return;
  }
  pugi::xml_node element = parent.append_child(std::string(name).c_str());
  if (value.is_map()) {
    const base::DepthGuard depth;
    for (const auto& [key, inner] : value.as_map()) append_value(element, key, inner);
  } else {
    element.text().set(text_of(value).c_str());
  }
}

std::string envelope(const SoapConfig& config, std::string_view operation,
                     std::string_view target_namespace, const Map& params) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = document.append_child("soap:Envelope");
  root.append_attribute("xmlns:soap") =
      std::string(config.version == "1.2" ? kEnvelope12 : kEnvelope11).c_str();
  pugi::xml_node body = root.append_child("soap:Body");
  pugi::xml_node call = body.append_child(("m:" + std::string(operation)).c_str());
  call.append_attribute("xmlns:m") = std::string(target_namespace).c_str();
  for (const auto& [name, value] : params) append_value(call, name, value);
  std::ostringstream out;
  document.save(out, "", pugi::format_raw);
  return out.str();
}

// An element as data: its text when it has no child elements, else a map of its children by
// local name, where a repeated name gives a list.
Value to_value(const pugi::xml_node& element) {
  const base::DepthGuard depth;
  Map children;
  bool any = false;
  for (const pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    any = true;
    const std::string name(local_name(child));
    Value converted = to_value(child);
    if (Value* seen = children.find(name)) {
      if (!seen->is_list()) *seen = base::List{*seen};
      seen->as_list().push_back(std::move(converted));
    } else {
      children.set(name, std::move(converted));
    }
  }
  if (any) return children;
  return std::string(element.text().get());
}

std::string fault_text(const pugi::xml_node& fault) {
  if (const pugi::xml_node reason = child_named(fault, "Reason")) {
    return child_named(reason, "Text").text().get();
  }
  std::string text = child_named(fault, "faultstring").text().get();
  const std::string code = child_named(fault, "faultcode").text().get();
  if (!code.empty()) text += " (" + code + ")";
  return text;
}

Value read_answer(const io::HttpResponse& response, std::string_view operation) {
  const auto failed = [&] {
    return base::Error(
        "HTTPError",
        fmt::format("The SOAP operation '{}' answered {}: {}", operation, response.status,
                    base::to_valid_utf8(base::first_code_points(response.body, kQuotedText))));
  };
  if (base::trim(response.body).empty()) {
    if (response.status >= 400) throw failed();
    return Value();
  }
  pugi::xml_document document;
  const bool parsed = static_cast<bool>(document.load_buffer(
      response.body.data(), response.body.size(), kParseOptions, pugi::encoding_auto));
  // An error page of the server, rather than an answer of the service.
  if (!parsed && response.status >= 400) throw failed();
  if (!parsed) (void)parse(response.body, "SOAP answer");
  const pugi::xml_node body = child_named(document.document_element(), "Body");
  if (local_name(document.document_element()) != "Envelope" || !body) {
    if (response.status >= 400) throw failed();
    throw base::value_error("The SOAP answer of '{}' has no envelope with a body.", operation);
  }
  if (const pugi::xml_node fault = child_named(body, "Fault")) {
    throw base::Error("SOAPFault", fault_text(fault));
  }
  if (response.status >= 400) throw failed();
  for (const pugi::xml_node child : body.children()) {
    if (child.type() == pugi::node_element) return to_value(child);
  }
  return Value();
}

io::HttpResponse fetch(const StepCall& call, const std::string& url, const io::HttpOptions& options,
                       const Map& headers) {
  io::HttpRequest request{.target = url};
  for (const auto& [name, value] : headers) request.headers.emplace_back(name, text_of(value));
  io::HttpClient& http = call.context.services.http;
  return call.context.unlocked([&] { return http.send(request, options); });
}

StepReturn soap_connector(StepCall& call) {
  SoapConfig config;
  const Value& version = call.argument("version");
  if (!version.is_null()) {
    const std::string given = version.is_text() ? version.as_text() : text_of(version);
    if (given != "1.1" && given != "1.2") throw wrong_argument("version", "1.1 or 1.2", version);
    config.version = given;
  }
  config.headers = optional_map(call, "headers");
  const io::HttpOptions options = http_options(call);
  config.verify = options.verify;
  config.timeout = options.timeout;
  if (!call.argument("wsdl").is_null()) {
    const std::string wsdl = http_url_argument(call, "wsdl");
    const io::HttpResponse answer = fetch(call, wsdl, options, config.headers);
    if (answer.status >= 400) {
      throw base::Error("HTTPError",
                        fmt::format("The service description {} answered {}.",
                                    base::first_code_points(wsdl, kQuotedText), answer.status));
    }
    read_wsdl(answer.body, config, !version.is_null());
  }
  if (!call.argument("url").is_null() || config.endpoint.empty()) {
    config.endpoint = http_url_argument(call, "url");
  }
  config.target_namespace = optional_text(call, "namespace", config.target_namespace);
  Map described = config.describe();
  base::Value& resources = call.context.resources;
  if (!resources.is_map()) resources = Map{};
  resources.as_map().set(kResourceKey, Value(std::make_shared<SoapClient>(std::move(config))));
  return described;
}

StepReturn soap_call(StepCall& call) {
  // A copy shares the client, which stays alive while the family's mutex is released.
  const Value held = call.context.resources[kResourceKey];
  const auto* client =
      held.is_object() ? dynamic_cast<const SoapClient*>(&held.as_object()) : nullptr;
  if (client == nullptr) throw base::value_error("{}", errors::qk_wf_26);
  const SoapConfig& config = client->config();

  const std::string& operation = required_text(call, "operation");
  if (!is_element_name(operation)) {
    throw base::value_error("The argument 'operation' must be an operation's name, not '{}'.",
                            base::first_code_points(operation, kQuotedText));
  }
  const std::string target_namespace = optional_text(call, "namespace", config.target_namespace);
  const std::string action =
      optional_text(call, "soap_action",
                    config.actions[operation].is_text() ? config.actions[operation].as_text() : "");
  io::HttpRequest request{
      .method = "POST",
      .target = config.endpoint,
      .body = envelope(config, operation, target_namespace, optional_map(call, "params"))};
  for (const auto& [name, value] : config.headers) {
    request.headers.emplace_back(name, text_of(value));
  }
  if (config.version == "1.2") {
    request.headers.emplace_back("Content-Type",
                                 "application/soap+xml; charset=utf-8; action=\"" + action + "\"");
  } else {
    request.headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
    request.headers.emplace_back("SOAPAction", "\"" + action + "\"");
  }
  const io::HttpOptions options{
      .deadline = call.context.deadline,
      .timeout = call.argument("timeout").is_null() ? config.timeout : timeout_argument(call),
      .verify = config.verify,
      .follow_redirects = true};
  io::HttpClient& http = call.context.services.http;
  const io::HttpResponse response =
      call.context.unlocked([&] { return http.send(request, options); });
  return read_answer(response, operation);
}

}  // namespace

void add_soap_steps(FunctionTable& table) {
  table.add({.key = "soap_connector",
             .name = "soap_connector",
             .label = "Configure SOAP Client",
             .description = "Configures the SOAP client of this walk from an endpoint URL, a "
                            "service description (WSDL) URL, or both; gives its endpoint, "
                            "version, namespace and the operations that the description names.",
             .parameters = {{"url", Value(), "The endpoint URL; else the description's."},
                            {"wsdl", Value(), "The URL of the service description."},
                            {"version", Value(), "The SOAP version, 1.1 or 1.2."},
                            {"namespace", Value(),
                             "The operations' namespace; else the "
                             "description's."},
                            {"headers", Value(Map{}), "HTTP headers of every call, by name."},
                            verify_parameter(),
                            timeout_parameter()},
             .function = soap_connector});
  table.add({.key = "soap_call",
             .name = "soap_call",
             .label = "Call SOAP Operation",
             .description = "Calls an operation through the walk's SOAP client and gives the "
                            "answer's content as data. A SOAP fault fails the step with its text.",
             .parameters = {{"operation", std::nullopt, "The operation's name."},
                            {"params", Value(Map{}), "The operation's parameters, by name."},
                            {"namespace", Value(),
                             "The operation's namespace; else the "
                             "client's."},
                            {"soap_action", Value(), "The SOAPAction; else the description's."},
                            {"timeout", Value(), "Seconds to wait; else the client's."}},
             .function = soap_call});
}

}  // namespace workflow::builtins
