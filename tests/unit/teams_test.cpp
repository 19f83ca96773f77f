// Tests of the Teams messages: the webhook kind a URL gives, the Adaptive Card and the masking
// of the Workflows signature.
#include "notifs/teams.hpp"

#include "notifs/main.hpp"
#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::notifs {
namespace {

Report fixedReport() {
  Report report;
  report.AppName = "quillmere - Noms de domaines";
  report.CountOnExternal = 3;
  report.CreatedSF = 1;
  report.UpdatedSF = 2;
  report.UpdatedElastic = 3;
  // The .9 fraction must be cut in the start date row, which shows 09:05:03 and not 09:05:04.
  report.BeginDate.wall = *platform::parseRfc3339("2021-03-01T09:05:03.9+01:00");
  report.EndDate.wall = *platform::parseRfc3339("2021-03-01T10:06:04+01:00");
  report.EndDate.monotonic = report.BeginDate.monotonic + std::chrono::milliseconds(61250);
  return report;
}

TEST(WorkflowMessageTest, CardOfAFixedReportIsExact) {
  const Report report = fixedReport();
  const msftWorkflowMessage message{.Title = reportTitle(report), .Facts = reportFacts(report)};
  EXPECT_EQ(
      encodeWorkflowMessage(message),
      R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
      R"("contentUrl":null,"content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json",)"
      R"("type":"AdaptiveCard","version":"1.4","body":[{"type":"TextBlock",)"
      R"("text":"Résumé pour la tâche quillmere - Noms de domaines","weight":"Bolder","wrap":true},)"
      R"({"type":"FactSet","facts":[{"title":"Objets externes","value":"3"},)"
      R"({"title":"Objets ajoutés dans Salesforce","value":"1"},)"
      R"({"title":"Objets mis à jour dans Salesforce","value":"2"},)"
      R"({"title":"Objets mis à jour dans Elasticsearch","value":"3"},)"
      R"({"title":"Date de début","value":"01-03-2021 09:05:03"},)"
      R"({"title":"Date de fin","value":"01-03-2021 10:06:04"},)"
      R"({"title":"Durée","value":"1m1.25s"}]}]}}]})");
}

TEST(WorkflowMessageTest, TextsGoThroughTheJsonEncoder) {
  const msftWorkflowMessage message{.Title = "R&D <\"x\">\n",
                                    .Facts = {{.Title = "a\\b", .Value = "é\x01"}}};
  const std::string body = encodeWorkflowMessage(message);
  EXPECT_NE(body.find(R"("text":"R\u0026D \u003c\"x\"\u003e\n","weight")"), std::string::npos)
      << body;
  // The closing brackets are part of the searched text, so the match also shows that the fact is
  // the last thing in the body.
  EXPECT_NE(body.find(R"("facts":[{"title":"a\\b","value":"é\u0001"}]}]}}]})"), std::string::npos)
      << body;
}

TEST(ReportFactsTest, SameRowsAsTheConnectorTextWithoutTags) {
  Report report = fixedReport();
  // A negative count checks that the sign is written the same way by both producers.
  report.CountOnExternal = -4;
  std::string rows;
  for (const CardFact& fact : reportFacts(report)) rows += fact.Title + " : " + fact.Value + "|";
  std::string text = reportText(report);
  std::string untagged;
  // Turns the connector text into the same shape as the rows: each "</br>" leaves a "|", and each
  // tag, that one included, is dropped.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 5, "</br>") == 0) untagged += '|';
    if (text[i] == '<') {
      // Lands on the closing ">", and the loop's increment then steps past it.
      i = text.find('>', i);
    } else {
      untagged += text[i];
    }
  }
  // The text puts "</br>" between rows but not after the last one, whereas the loop over the facts
  // ends every row with "|"; hence the one added here.
  EXPECT_EQ(rows, untagged + "|");
}

TEST(WebhookKindTest, WorkflowsSegmentThenTriggersSegment) {
  struct Case {
    const char* url;
    bool workflows;
  };
  // The path needs a segment that is exactly "workflows" and, after it, one that is exactly
  // "triggers". Case counts, "my-workflows" does not match, and the host, the query and the
  // fragment are not looked at. Dot segments are folded first: "/workflows/x/../triggers/z"
  // becomes "/workflows/triggers/z" and still matches, while one more ".." removes "workflows" as
  // well.
  const Case cases[] = {
      {"https://prod-12.westeurope.logic.azure.com:443/workflows/0a1b2c/triggers/manual/paths/"
       "invoke?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=abc",
       true},
      {"https://default0a1b.2c.environment.api.powerplatform.com:443/powerautomate/automations/"
       "direct/workflows/0a1b2c/triggers/manual/paths/invoke?api-version=1&sp=x&sv=1.0&sig=abc",
       true},
      {"http://127.0.0.1:8080/relay/workflows/x/y/triggers", true},
      {"https://example.org/workflows/x/../triggers/z", true},
      // Connector webhooks and everything else.
      {"https://contoso.webhook.office.com/webhookb2/g@t/IncomingWebhook/id/owner/key", false},
      {"https://outlook.office.com/webhook/g@t/IncomingWebhook/id/owner", false},
      {"https://example.org/triggers/x/workflows/y", false},
      {"https://example.org/workflows/x", false},
      {"https://example.org/my-workflows/x/triggers/y", false},
      {"https://example.org/Workflows/x/Triggers/y", false},
      {"https://workflows.example.org/triggers", false},
      {"https://example.org/hook?next=/workflows/x/triggers/y", false},
      {"https://example.org/hook#/workflows/x/triggers/y", false},
      {"https://example.org/workflows/x/../../triggers", false},  // dot segments resolved first
      {"/workflows/x/triggers/y", false},                         // no scheme, no host
      {"", false},
      {"https://teams.example.com/webhook/unset", false},
  };
  for (const Case& c : cases) {
    // Names the URL in a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isWorkflowsURL(c.url), c.workflows);
  }
}

TEST(RedactSignatureTest, MasksTheSignatureOfTheUrlInAnyLineThatShowsIt) {
  const std::string url =
      "https://prod-1.x.logic.azure.com:443/workflows/w/triggers/manual/paths/invoke"
      "?api-version=2016-06-01&sp=%2Ftriggers&sv=1.0&sig=S3cr3t-Sig_value";
  const std::string masked =
      "https://prod-1.x.logic.azure.com:443/workflows/w/triggers/manual/paths/invoke"
      "?api-version=2016-06-01&sp=%2Ftriggers&sv=1.0&sig=***";
  // The second argument supplies the signature to look for, the first is the text to mask. Here
  // they are the same string, so the URL itself is masked and its other parameters stay.
  EXPECT_EQ(redactSignature(url, url), masked);
  EXPECT_EQ(redactSignature("Post \"" + url + "\": Could not resolve host", url),
            "Post \"" + masked + "\": Could not resolve host");
  // The match needs the parameter name with the value: the bare value, without "sig=" before it,
  // is left in the line.
  EXPECT_EQ(redactSignature("no url here, S3cr3t-Sig_value alone stays", url),
            "no url here, S3cr3t-Sig_value alone stays");
  // A connector URL has no signature: its lines are left as they are.
  const std::string connector = "https://c.webhook.office.com/webhookb2/g@t/IncomingWebhook/i/o";
  EXPECT_EQ(redactSignature("Post \"" + connector + "\": refused", connector),
            "Post \"" + connector + "\": refused");
}

}  // namespace
}  // namespace quillmere::notifs
