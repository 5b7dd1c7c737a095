#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "io/http_server.h"
#include "workflow/builtins/library.h"
#include "world.h"

namespace workflow::builtins {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;
using ::testing::Not;

std::string envelope11(std::string_view body) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
         "<s:Body>" +
         std::string(body) + "</s:Body></s:Envelope>";
}

class Soap : public test::OneStep {
 protected:
  Soap() {
    add_library_steps(table);
    std::ofstream(secret) << "top-secret-4711";
  }
  ~Soap() override { fs::remove(secret); }

  io::HttpResponse answer(const io::HttpRequest& request) {
    if (request.target == "/service?wsdl") {
      return {.body = R"(<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
             xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" targetNamespace="urn:calc">
  <binding name="CalcBinding" type="CalcPort">
    <soap:binding transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="Add"><soap:operation soapAction="urn:calc#Add"/></operation>
  </binding>
  <service name="Calc">
    <port name="CalcPort" binding="CalcBinding"><soap:address location=")" +
                      url("/soap") + R"("/></port>
  </service>
</definitions>)"};
    }
    if (request.target == "/deep?wsdl") {
      constexpr int kLevels = 300'000;
      std::string nested;
      nested.reserve(kLevels * 8);
      for (int level = 0; level < kLevels; ++level) nested += "<a>";
      for (int level = 0; level < kLevels; ++level) nested += "</a>";
      return {.body = R"(<definitions xmlns="http://schemas.xmlsoap.org/wsdl/">)" + nested +
                      "</definitions>"};
    }
    {
      const std::scoped_lock lock(mutex);
      received.push_back(request);
    }
    const std::string& body = request.body;
    if (body.find("<m:Add") != std::string::npos) {
      return {.headers = {{"Content-Type", "text/xml"}},
              .body = envelope11(R"(<r:AddResponse xmlns:r="urn:calc"><r:AddResult>5</r:AddResult>)"
                                 "<r:item>a</r:item><r:item>b</r:item><r:empty/></r:AddResponse>")};
    }
    if (body.find("<m:Divide") != std::string::npos) {
      return {.status = 500,
              .body = envelope11("<s:Fault><faultcode>s:Client</faultcode>"
                                 "<faultstring>Division by zero</faultstring></s:Fault>")};
    }
    if (body.find("<m:Twelve") != std::string::npos) {
      return {.status = 500,
              .body = R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Body>)"
                      "<e:Fault><e:Code><e:Value>e:Sender</e:Value></e:Code><e:Reason>"
                      R"(<e:Text xml:lang="en">Unknown city</e:Text></e:Reason></e:Fault>)"
                      "</e:Body></e:Envelope>"};
    }
    if (body.find("<m:Entity") != std::string::npos) {
      return {.body =
                  "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY leak SYSTEM \"file://" +
                  secret.string() + "\">]>" + envelope11("<Answer><value>&leak;</value></Answer>")};
    }
    return {.status = 404, .body = "no such page"};
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }

  // Calls an entry with the walk's resources, which its steps share.
  Value result(std::string_view key, Map kwargs) {
    kwargs.set("env", run->workflow().env);
    StepContext context{.services = world.services,
                        .family = *family,
                        .run = *run,
                        .step = *step,
                        .resources = resources};
    StepCall call{.kwargs = std::move(kwargs), .context = context};
    return result_of(table.find(key)->function(call));
  }

  base::Error failure(std::string_view key, Map kwargs) {
    try {
      result(key, std::move(kwargs));
    } catch (const base::Error& error) {
      return error;
    }
    ADD_FAILURE() << key << " did not fail";
    return {"None", ""};
  }

  Value resources = Map{};
  fs::path secret = fs::temp_directory_path() / ("brimor-soap-" + base::random_uuid());
  std::mutex mutex;
  std::vector<io::HttpRequest> received;
  io::HttpServer server{
      {"127.0.0.1", 0}, 4, [this](const io::HttpRequest& request) { return answer(request); }};
};

TEST_F(Soap, CallsAnOperationThatTheServiceDescriptionNames) {
  const Value client = result("soap_connector", {{"wsdl", url("/service?wsdl")}});
  EXPECT_EQ(client, Value(Map{{"endpoint", url("/soap")},
                              {"version", "1.1"},
                              {"namespace", "urn:calc"},
                              {"operations", List{"Add"}}}));
  const Value sum = result("soap_call", {{"operation", "Add"},
                                         {"params", Map{{"a", 2},
                                                        {"b", "<3 & more>"},
                                                        {"tags", List{"x", "y"}},
                                                        {"nested", Map{{"flag", true}}}}}});
  EXPECT_EQ(sum, Value(Map{{"AddResult", "5"}, {"item", List{"a", "b"}}, {"empty", ""}}));

  ASSERT_EQ(received.size(), 1U);
  const io::HttpRequest& sent = received[0];
  EXPECT_EQ(io::find_header(sent.headers, "SOAPAction"), "\"urn:calc#Add\"");
  EXPECT_THAT(std::string(*io::find_header(sent.headers, "Content-Type")), HasSubstr("text/xml"));
  EXPECT_THAT(sent.body, HasSubstr("http://schemas.xmlsoap.org/soap/envelope/"));
  EXPECT_THAT(sent.body,
              HasSubstr(R"(<m:Add xmlns:m="urn:calc"><a>2</a><b>&lt;3 &amp; more&gt;</b>)"
                        "<tags>x</tags><tags>y</tags><nested><flag>true</flag></nested>"
                        "</m:Add>"));
}

TEST_F(Soap, AFaultFailsTheStepWithItsText) {
  result("soap_connector", {{"url", url("/soap")}, {"namespace", "urn:calc"}});
  const base::Error divided = failure("soap_call", {{"operation", "Divide"}});
  EXPECT_EQ(divided.kind(), "SOAPFault");
  EXPECT_THAT(divided.what(), HasSubstr("Division by zero"));

  result("soap_connector", {{"url", url("/soap")}, {"version", "1.2"}});
  const base::Error twelve = failure("soap_call", {{"operation", "Twelve"}});
  EXPECT_EQ(twelve.kind(), "SOAPFault");
  EXPECT_THAT(twelve.what(), HasSubstr("Unknown city"));
  EXPECT_THAT(std::string(*io::find_header(received.back().headers, "Content-Type")),
              HasSubstr("application/soap+xml"));
  EXPECT_THAT(received.back().body, HasSubstr("http://www.w3.org/2003/05/soap-envelope"));

  const base::Error missing = failure("soap_call", {{"operation", "Nothing"}});
  EXPECT_EQ(missing.kind(), "HTTPError");
  EXPECT_THAT(missing.what(), HasSubstr("404"));
}

TEST_F(Soap, AServiceDescriptionNestedTooDeepFailsTheStep) {
  const base::Error deep = failure("soap_connector", {{"wsdl", url("/deep?wsdl")}});
  EXPECT_EQ(deep.kind(), "RecursionError");
  EXPECT_THAT(deep.what(), HasSubstr("deeper than"));
  EXPECT_EQ(result("soap_connector", {{"wsdl", url("/service?wsdl")}})["endpoint"], url("/soap"));
}

TEST_F(Soap, AnAnswerLoadsNoExternalEntity) {
  result("soap_connector", {{"url", url("/soap")}});
  const Value answered = result("soap_call", {{"operation", "Entity"}});
  EXPECT_THAT(base::to_json(answered), Not(HasSubstr("top-secret-4711")));
}

TEST_F(Soap, WrongArgumentsAreNamed) {
  EXPECT_THAT(failure("soap_call", {{"operation", "Add"}}).what(), HasSubstr("QK-WF-26"));
  const struct {
    std::string_view key;
    Map kwargs;
    std::string_view named;
  } cases[] = {
      {"soap_connector", {}, "'url'"},
      {"soap_connector", {{"url", "ftp://127.0.0.1/soap"}}, "'url'"},
      {"soap_connector", {{"wsdl", "file:///etc/passwd"}}, "'wsdl'"},
      {"soap_connector", {{"url", url("/soap")}, {"version", "3"}}, "'version'"},
      {"soap_connector", {{"url", url("/soap")}, {"timeout", "soon"}}, "'timeout'"},
      {"soap_call", {}, "'operation'"},
      {"soap_call", {{"operation", "1st"}}, "'operation'"},
      {"soap_call", {{"operation", "Add"}, {"params", Map{{"a b", 1}}}}, "'params'"},
      {"soap_call", {{"operation", "Add"}, {"params", List{1}}}, "'params'"},
  };
  result("soap_connector", {{"url", url("/soap")}});
  for (const auto& each : cases) {
    EXPECT_THAT(failure(each.key, each.kwargs).what(), HasSubstr(each.named)) << each.named;
  }
}

}  // namespace
}  // namespace workflow::builtins
