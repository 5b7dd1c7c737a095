#include "workflow/eval/comments.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "gantrel/record_api.h"
#include "workflow/eval/eval.h"
#include "workflow/models/family.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");
constexpr std::string_view kRelationsPath =
    "/api/3/model_metadatas?type=comments&$relationships=true&$export=true";
constexpr std::string_view kCommentsPath = "/api/3/comments";

base::Error resource_warning(const std::string& text) {
  kLog.warning("{}", text);
  return {"ResourceWarning", text};
}

// The message's fields, rendered.
struct Comment {
  base::Value content;
  std::string parent_step;
  base::Value tenant;
  base::Value tags;
  base::Value type;
  bool thread = false;
};

// A record to comment on: its IRI, its collection and its uuid.
struct Target {
  std::string iri;
  std::string collection;
  std::string uuid;
};

class Poster {
 public:
  Poster(Walk& walk, const models::Step& step, const base::Value& message)
      : walk_(walk), step_iri_(step.template_iri.value_or("")), message_(message) {}

  void post(base::Map& advance_config) {
    const Comment comment = render();
    base::Value& env = walk_.run.workflow().env;
    if (!env["comments_mapping"].is_map()) {
      env.set("comments_mapping", base::Map{});
    }
    mapping_ = env["comments_mapping"];
    if (!comment.content.truthy()) {
      kLog.warning("Empty message, hence not adding to the record");
      return;
    }
    std::vector<Target> targets = targets_of(records());
    if (walk_.comment_relations.as_map().empty()) fetch_relations();
    if (!mapping_[step_iri_].is_list()) mapping_.set(step_iri_, base::List{});
    const base::Value& followed = mapping_[comment.parent_step];
    if (!comment.parent_step.empty() && followed.is_list() && !followed.as_list().empty()) {
      targets = targets_of(followed.deep_copy());
    }
    base::List walked;
    for (const Target& target : targets) {
      post_on(comment, target);
      walked.emplace_back(target.iri);
    }
    advance_config.set("message", base::Map{{"records", std::move(walked)},
                                            {"content", comment.content},
                                            {"recordTags", comment.tags},
                                            {"type", comment.type},
                                            {"tenant", comment.tenant}});
  }

 private:
  base::Value render_field(std::string_view key, const base::Value& when_absent = {}) const {
    const base::Value* stated = message_.find(key);
    return expand(walk_.engine, walk_.run, stated != nullptr ? *stated : when_absent);
  }

  Comment render() const {
    Comment comment;
    comment.content = render_field("content");
    const base::Value parent = render_field("parentstepid", "");
    comment.parent_step = parent.is_text() ? parent.as_text() : parent.text();
    comment.tenant = render_field("tenant", base::Map{});
    if (message_["tenant"].is_map()) comment.tenant = comment.tenant["@id"];
    if (!comment.tenant.truthy()) comment.tenant = nullptr;
    comment.tags = render_field("tags");
    comment.type = render_field("type");
    comment.thread = message_["thread"].truthy();
    return comment;
  }

  // The records that the message names, else the run's input records.
  base::Value records() const {
    base::Value records = render_field("records");
    if (!records.truthy()) {
      base::List iris;
      const base::Value& input = walk_.run.workflow().env["input"]["records"];
      if (input.is_list()) {
        for (const base::Value& record : input.as_list()) iris.push_back(record["@id"]);
      }
      records = std::move(iris);
    }
    if (records.is_map()) records = records["@id"];
    if (records.is_text()) {
      base::List parts;
      for (const std::string& part : base::split(records.as_text(), ",")) {
        const std::string_view trimmed = base::trim(part);
        if (!trimmed.empty()) parts.emplace_back(trimmed);
      }
      records = std::move(parts);
    }
    return records;
  }

  // Every record is checked before anything is posted.
  static std::vector<Target> targets_of(const base::Value& records) {
    if (!records.is_list()) {
      throw resource_warning(
          "Values must either be an array or a comma separated list for posting a message. Got '" +
          std::string(records.type_name()) + "'");
    }
    std::vector<Target> targets;
    for (const base::Value& record : records.as_list()) {
      if (record.is_text() && base::trim(record.as_text()).empty()) continue;
      const std::vector<std::string> parts =
          record.is_text() ? base::split(record.as_text(), "/") : std::vector<std::string>{};
      if (parts.size() < 4) {
        throw resource_warning("A message can be posted on record IRIs only, not on '" +
                               record.text() + "'");
      }
      targets.push_back({record.as_text(), parts[3], parts.back()});
    }
    if (targets.empty()) throw resource_warning("No record found for posting the given message");
    return targets;
  }

  base::Value request(std::string_view path, std::string_view method, const base::Value& body) {
    const gantrel::Caller caller{.auth_info = walk_.run.workflow().env["auth_info"],
                                 .deadline = walk_.engine.deadline};
    std::mutex& mutex = walk_.engine.family.mutex();
    mutex.unlock();
    struct Relock {
      std::mutex& mutex;
      ~Relock() { mutex.lock(); }
    } relock{mutex};
    return walk_.engine.services.record_api.make_request(path, method, body, caller);
  }

  void fetch_relations() {
    const base::Value answer = request(kRelationsPath, "GET", {});
    const base::Value& members = answer["hydra:member"];
    if (!members.is_list() || members.as_list().empty()) {
      throw base::Error("KeyError", "The comment model's metadata has no members.");
    }
    const base::Value& attributes = members.as_list().front()["attributes"];
    base::Map relations;
    for (const base::Value& attribute : attributes.items()) {
      relations.set(attribute["type"].text(), attribute["name"]);
    }
    walk_.comment_relations.as_map().update(relations);
  }

  void post_on(const Comment& comment, const Target& target) {
    const base::Value& relation = walk_.comment_relations[target.collection];
    const std::string field = relation.is_text() ? relation.as_text() : target.collection;
    base::Value reply_to = "";
    if (comment.thread) {
      if (const base::Value* latest = mapping_.find(comment.parent_step + ":" + target.uuid)) {
        reply_to = *latest;
      } else if (const base::Value* first = mapping_.find(target.uuid)) {
        reply_to = *first;
      }
    }
    const base::Map body{{"content", comment.content},    {"tenant", comment.tenant},
                         {"recordTags", comment.tags},    {"type", comment.type},
                         {field, base::List{target.iri}}, {"replyTo", reply_to}};
    const base::Value posted = request(kCommentsPath, "POST", body);
    const base::Value& id = posted["@id"];
    if (!mapping_[target.uuid].truthy()) mapping_.set(target.uuid, id);
    mapping_.set(step_iri_ + ":" + target.uuid, id);
    if (!mapping_[step_iri_].is_list()) mapping_.set(step_iri_, base::List{});
    mapping_.as_map().find(step_iri_)->as_list().emplace_back(target.iri);
  }

  Walk& walk_;
  const std::string step_iri_;
  const base::Value& message_;
  // A handle on the environment's "comments_mapping".
  base::Value mapping_;
};

}  // namespace

void post_message(Walk& walk, const models::Step& step, const base::Value& message,
                  base::Map& advance_config) {
  Poster(walk, step, message).post(advance_config);
}

}  // namespace workflow::eval
