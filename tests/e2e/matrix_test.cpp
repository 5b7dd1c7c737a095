// Playbooks generated from a seed (steps of every kind, loops, tolerated errors, skips, branches,
// decisions and children up to three deep) run through the real web and worker processes and are
// answered, timed out and retried as clients do it. The outcome of each run is worked out from the
// generated shape alone, and every run of the family is checked against it.
//
// Seeds from kWideFrom on also draw the later kinds: a run revoked while it waits, an answer that
// names no next step (the rest of its playbook is skipped and the answer is the run's result), a
// result filter that keeps nothing (likewise), and waits on a record's condition that are met by a
// reported change or end at their time-out. The seeds below keep the shapes they always had. Seeds
// from kRemoteFrom on also call playbooks of a second installation, which answers or fails. Seeds
// from kWatchdogFrom on also draw children that, once answered, run a step past the installation's
// short task time limit, which the watchdog ends: the child ends terminated and its callers as
// after a failure. Seeds from kDeleteFrom on also delete runs: a child that its callers wait for,
// while it waits for a person, whose deletion is refused and takes nothing (the family then goes on
// as its shape says); an asynchronous child, which holds nobody, once it waits; and, once the
// family has ended, a child of it (with the runs below it, the rest keeping its history) or its top
// run (with everything).
//
// BRIMORDEV_MATRIX_SEEDS="1-200" (or "3,7,11") runs those seeds in place of the fixed set and
// prints each violation with its seed; scripts/chaos --matrix SEEDS does it on private servers.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/service.h"
#include "io/postgres.h"
#include "standin/standin.h"
#include "support/servers.h"

namespace e2e {
namespace {

using base::List;
using base::Map;
using base::Value;

// The seeds of CI, and those of them that still break an invariant (a fault being mended): take a
// seed out of kBroken once its fault is gone. Beyond 1-60 and the ranges that draw the later kinds,
// each seed here once found a fault: 297 to 1895, 101100 and 101218 left a tolerating call
// waiting for ever once its child failed beside a branch that waits; 100584 to 100938, 101292,
// 101410, 200044 to 200364 and 200503 lost a resume when two waits of one family ended at once (two
// record conditions side by side, or a child's end while its caller resumed from its condition);
// 200474 and 200481 ended a sequential loop of tolerated remote failures as finished; 200678 and
// 102094 left a remote call or an approval waiting in a grandchild that failed under a tolerating
// call; 101764, whose runs each start asynchronous children that start children in turn, showed
// that the matrix took a family as ended before all of its grandchildren had started; 320265 left
// a loop of children waiting for ever once one child, answered, tolerated a failure beside a wait;
// 130255 ended a run twice, the second time with a loop's result, when the children of a parallel
// loop tolerated failures beside waits within the loop's own walk; 140059, 140401, 340697, 360623
// left a step incipient whose turn had come, when a failure beside it ended the run between a
// wait's end and the walk that goes on from it; 350694 showed the matrix wanting a stopped step
// where a failure that the step tolerated came before its waits. 500015 and 500044 run children
// that the watchdog ends; 500296 drew one skipped by its own condition, which the matrix
// mispredicted. 600005 and 600013 try to delete children that their callers wait for, then an
// ended child or the ended family; 600030 deletes a waiting asynchronous child; 600043 wanted a
// delete refused for a child that the watchdog had ended, with its loop of callers, meanwhile;
// 601751 showed the matrix taking a join as due behind a record condition's wait that timed out,
// while the time-out's own step, which the join also waits for, had ended with its run.
constexpr const char* kSeeds =
    "1-60,88,97,140,173,193,225,246,297,332,356,422,563,761,880,1025,1039,1272,1492,1598,1719,"
    "1728,1895,100000-100019,100061,100584,100656,100704,100842,100901,100938,101100,101218,"
    "101292,101410,101764,102094,130255,140059,140401,"
    "200000-200009,200044,200173,200179,200364,200474,200481,200503,200678,320265,340697,"
    "350694,360623,500015,500044,500296,600005,600013,600030,600043,601751";
const std::set<int> kBroken = {};
constexpr int kWideFrom = 100000;
constexpr int kRemoteFrom = 200000;
constexpr int kWatchdogFrom = 500000;
constexpr int kDeleteFrom = 600000;
// The installation's task time limit, past which the watchdog ends a run that does not move.
constexpr int kTimeLimit = 2;

// Counts the requests and answers {"hits": n}; "/flaky/..." answers 500 at its first call.
// "/slow/..." holds the request until release() (a minute at most).
class Counter : public CountingServer {
 public:
  Counter()
      : CountingServer([this](const std::string& path, int count) {
          io::HttpResponse answer = hits_answer(path, count);
          if (path.starts_with("/flaky/") && count == 1) answer.status = 500;
          if (path.starts_with("/slow/")) hold();
          return answer;
        }) {}

  int holding() {
    const std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    ++released_;
    released_cv_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    ++holding_;
    const int seen = released_;
    released_cv_.wait_for(lock, std::chrono::minutes(1), [&] { return released_ != seen; });
    --holding_;
  }

  std::mutex mutex_;
  std::condition_variable released_cv_;
  int holding_ = 0;
  int released_ = 0;
};

// ---- The shape ------------------------------------------------------------------------------

enum class Kind {
  plain,
  fail,
  count,
  until,
  flaky,
  input,
  approval,
  timeout,
  delay,
  call,
  async,
  revoke,       // waits for a person, and the whole family is revoked instead
  bare,         // waits for a person, whose answer names no next step
  filter,       // a result filter that keeps nothing
  met,          // waits for a record's condition, which a reported change meets
  expires,      // waits for a record's condition until its time-out
  remote,       // a playbook of the other installation, which answers
  remote_fail,  // one that fails over there
  overrun,      // waits for a person, then runs a step past the time limit, which the watchdog ends
};
enum class Loop { none, sequential, parallel };

constexpr const char* kKindNames[] = {
    "plain",  "fail",         "count",         "until",
    "flaky",  "input",        "approval",      "timeout",
    "delay",  "call",         "async",         "revoke",
    "bare",   "filter",       "condition met", "condition times out",
    "remote", "remote fails", "overrun"};
constexpr const char* kLoopNames[] = {"", "sequential loop", "parallel loop"};

struct Shape;

struct Node {
  std::string name;  // unique in the family: n<number>
  std::string key;   // unique in the sweep: <seed>-<name>
  Kind kind = Kind::plain;
  Loop loop = Loop::none;
  int items = 1;
  bool ignore_errors = false;
  bool skipped_by_when = false;
  bool passes_marker = false;  // a child gets its item as the variable "marker"
  bool by_iri = false;         // a child is called by its IRI at the record API, not inline
  bool repeated = false;       // its playbook runs more than once in the family
  // A wait in a child: deleting the child meanwhile is refused while its callers wait for it.
  bool delete_refused = false;
  // An asynchronous call whose child, once it waits, is deleted: nothing holds it.
  bool deletes_child = false;
  std::shared_ptr<Shape> child;
  std::string next;  // the step behind it
  bool looped() const { return loop != Loop::none; }
};

// One stretch of a playbook: one node, two side by side, or a decision between two; the last two
// meet again at a join.
struct Unit {
  enum Form { single, parallel, branching } form = single;
  std::vector<Node> nodes;
  bool taken_first = true;  // a decision's choice
  // The step that opens two branches (a decision, or a no_op that lets both run) and their join.
  std::string opening, join;
};

struct Shape {
  std::string name;
  int depth = 0;
  std::vector<Unit> units;
  std::string end;  // the last step, whose result is the run's
};

class Generator {
 public:
  explicit Generator(int seed)
      : seed_(seed),
        wide_(seed >= kWideFrom),
        remote_(seed >= kRemoteFrom),
        watchdog_(seed >= kWatchdogFrom),
        deletes_(seed >= kDeleteFrom),
        random_(static_cast<std::uint64_t>(seed) * 7919U) {}

  // `repeated`: the playbook runs more than once in its family (a looped call above it).
  std::shared_ptr<Shape> shape(int depth, bool repeated = false) {
    auto made = std::make_shared<Shape>();
    made->name = fmt::format("m{}-p{}", seed_, playbooks_++);
    made->depth = depth;
    const int units = 1 + below(depth == 0 ? 3 : 2);
    for (int at = 0; at < units; ++at) {
      Unit unit;
      const int form = below(4);
      unit.form = form == 2 ? Unit::parallel : form == 3 ? Unit::branching : Unit::single;
      const int count = unit.form == Unit::single ? 1 : 2;
      for (int each = 0; each < count; ++each)
        unit.nodes.push_back(node(depth, unit.form, repeated));
      if (unit.form == Unit::branching) {
        unit.opening = fmt::format("d{}", names_++);
        unit.taken_first = chance(50);
      } else if (unit.form == Unit::parallel) {
        unit.opening = fmt::format("f{}", names_++);
      }
      if (unit.form != Unit::single) unit.join = fmt::format("j{}", names_++);
      made->units.push_back(std::move(unit));
    }
    made->end = fmt::format("e{}", names_++);
    return made;
  }

 private:
  Node node(int depth, int form, bool repeated) {
    Node made;
    made.name = fmt::format("n{}", names_++);
    made.key = fmt::format("{}-{}", seed_, made.name);
    made.repeated = repeated;
    std::vector<Kind> kinds = {Kind::plain, Kind::fail,     Kind::count,   Kind::until,
                               Kind::input, Kind::approval, Kind::timeout, Kind::delay};
    // A step that counts its own calls to stop must be the only caller of its counter.
    if (repeated) kinds.erase(std::ranges::find(kinds, Kind::until));
    if (depth < 3) kinds.insert(kinds.end(), {Kind::call, Kind::call, Kind::async});
    // A run is retried from a failure of its own steps, once.
    if (depth == 0 && form == Unit::single && !flaky_) kinds.push_back(Kind::flaky);
    // What cuts a playbook short stands alone; a revoke is reached by one path only, once, and
    // never from an asynchronous child, which is no part of the family.
    if (wide_) kinds.insert(kinds.end(), {Kind::met, Kind::expires});
    if (remote_) kinds.insert(kinds.end(), {Kind::remote, Kind::remote_fail});
    if (wide_ && form == Unit::single) kinds.insert(kinds.end(), {Kind::bare, Kind::filter});
    if (wide_ && form == Unit::single && one_path_ && !under_async_ && !repeated && !revoke_)
      kinds.push_back(Kind::revoke);
    // A child whose callers all wait for it alone, once a seed: only the child runs when the
    // watchdog looks.
    if (watchdog_ && form == Unit::single && one_path_ && !under_async_ && !overrun_)
      kinds.insert(kinds.end(), 6, depth > 0 ? Kind::overrun : Kind::call);
    made.kind = kinds[static_cast<std::size_t>(below(static_cast<int>(kinds.size())))];
    if (made.kind == Kind::flaky) {
      flaky_ = true;
      return made;
    }
    if (made.kind == Kind::revoke) revoke_ = true;
    if (made.kind == Kind::overrun) overrun_ = true;
    // A condition wait takes its items as the records it watches, not as a loop.
    const bool alone = made.kind == Kind::revoke || made.kind == Kind::bare ||
                       made.kind == Kind::filter || made.kind == Kind::met ||
                       made.kind == Kind::expires || made.kind == Kind::overrun;
    // A delay waits once for all its items, and a repeated step is never a loop.
    if (made.kind != Kind::timeout && made.kind != Kind::delay && made.kind != Kind::until &&
        !alone && chance(35)) {
      made.loop = chance(50) ? Loop::sequential : Loop::parallel;
      made.items = 2 + below(2);
    }
    made.ignore_errors = chance(25);
    // The watchdog ends the run, whatever its waiting step tolerates; a step skipped by its own
    // condition lets the held call run within its caller's walk, which the watchdog ends too.
    made.skipped_by_when = chance(10);
    if (made.kind == Kind::overrun) made.ignore_errors = made.skipped_by_when = false;
    made.delete_refused = deletes_ && depth > 0 && !called_async_ && !made.skipped_by_when &&
                          (made.kind == Kind::input || made.kind == Kind::approval ||
                           made.kind == Kind::bare || made.kind == Kind::overrun);
    if (made.kind == Kind::call || made.kind == Kind::async) {
      const bool one_path = one_path_;
      const bool under_async = under_async_;
      const bool called_async = called_async_;
      called_async_ = made.kind == Kind::async;
      one_path_ = one_path_ && form == Unit::single && !made.skipped_by_when;
      under_async_ = under_async_ || made.kind == Kind::async;
      made.child = shape(depth + 1, repeated || made.looped());
      one_path_ = one_path;
      under_async_ = under_async;
      called_async_ = called_async;
      made.passes_marker = chance(30);
      made.by_iri = chance(50);
      // One run of a playbook that calls nothing, and that waits for a person.
      made.deletes_child = deletes_ && made.kind == Kind::async && !repeated && !made.looped() &&
                           !made.skipped_by_when && calls_nothing(*made.child) &&
                           waits_for_a_person(*made.child);
    }
    return made;
  }

  static bool calls_nothing(const Shape& shape) {
    return std::ranges::all_of(shape.units, [](const Unit& unit) {
      return std::ranges::none_of(unit.nodes,
                                  [](const Node& node) { return node.child != nullptr; });
    });
  }
  static bool waits_for_a_person(const Shape& shape) {
    return std::ranges::any_of(shape.units, [](const Unit& unit) {
      return std::ranges::any_of(unit.nodes, [](const Node& node) {
        return node.kind == Kind::input || node.kind == Kind::approval || node.kind == Kind::bare;
      });
    });
  }

  int below(int bound) { return static_cast<int>(random_() % static_cast<std::uint64_t>(bound)); }
  bool chance(int percent) { return below(100) < percent; }

  int seed_;
  bool wide_;
  bool remote_;
  bool watchdog_;
  bool deletes_;
  bool overrun_ = false;
  std::mt19937_64 random_;
  int playbooks_ = 0;
  int names_ = 0;
  bool flaky_ = false;
  bool revoke_ = false;
  bool one_path_ = true;  // every calling step above sits alone in its stretch
  bool under_async_ = false;
  bool called_async_ = false;  // the playbook being drawn is started as a task of its own
};

std::string iri(const std::string& step) { return "/api/3/workflow_steps/" + step; }
std::string escalation(const Node& node) { return node.name + "x"; }
// The step that an overrun's answer leads to, which outlasts the time limit.
std::string slow_step(const Node& node) { return node.name + "s"; }

// The item's tag: what a looped step sees of its item, and the text a plain step gives back.
std::string tag(const Node& node, int item) {
  return item == 0 ? node.name : fmt::format("{}:{}", node.name, item);
}
std::string tag_template(const Node& node) {
  return node.looped() ? node.name + ":{{ vars.item }}" : node.name;
}

// The playbooks that children are called by, to be stored at the record API.
using Records = std::map<std::string, Map>;

Value definition(const Shape& shape, Counter& counter, Records& records);

Map arguments(const Node& node, Counter& counter, Records& records) {
  Map made;
  switch (node.kind) {
    case Kind::plain: made = {{"script", "set_result"}, {"result", tag_template(node)}}; break;
    case Kind::fail: made = {{"script", "panic"}, {"reason", "broke at " + node.name}}; break;
    case Kind::count:
    case Kind::until:
      made = {{"script", "api_call"},
              {"url", counter.url("/count/" + node.key + "/" +
                                  (node.looped() ? "{{ vars.item }}" : "0"))}};
      if (node.kind == Kind::until) {
        made.set("do_until",
                 Map{{"condition", "{{ vars.result.hits >= 2 }}"}, {"retries", 3}, {"delay", 0}});
      }
      break;
    case Kind::flaky:
      made = {{"script", "api_call"}, {"url", counter.url("/flaky/" + node.key)}};
      break;
    case Kind::input:
    case Kind::approval:
    case Kind::timeout:
    case Kind::revoke:
    case Kind::bare:
    case Kind::overrun:
      made = {{"script", "manual_input"},
              {"unauthenticated_input", true},
              {"input", Map{{"schema", Map{{"title", tag_template(node)}}}}}};
      if (node.kind == Kind::approval) made.set("is_approval", true);
      if (node.kind == Kind::timeout) {
        made.set("timeout", Map{{"minutes", 0.01}, {"step_iri", iri(node.next)}});
      }
      break;
    case Kind::delay: made = {{"script", "delay"}, {"delay", Map{{"seconds", 1}}}}; break;
    case Kind::filter:
      // The current result is the reference to the step before, which no record condition meets.
      made = {{"script", "filter_result"},
              {"query_obj", Map{{"logic", "AND"},
                                {"filters", List{Map{{"field", "severity"},
                                                     {"operator", "eq"},
                                                     {"value", "high"},
                                                     {"type", "text"}}}}}}};
      break;
    case Kind::remote:
    case Kind::remote_fail:
      made = {{"script", "remote_workflow_reference"},
              {"playbook_alias_id", node.kind == Kind::remote ? "matrix-answers" : "matrix-breaks"},
              {"tenant_id", "tenant-b"}};
      break;
    case Kind::met:
    case Kind::expires: {
      // Its own alert turning high; the time-out leads round by a step of its own to where the
      // wait leads.
      const Value rule =
          Map{{"entity_type", "alerts"},
              {"event_type", "update"},
              {"trigger_condition",
               Map{{"logic", "AND"},
                   {"filters",
                    List{Map{{"field", "severity"}, {"operator", "eq"}, {"value", "high"}}}}}}};
      made = {{"script", "delay"},
              {"type", "ConditionBased"},
              {"delay", Map{}},
              {"rule", rule},
              {"for_each", Map{{"item", List{"/api/3/alerts/" + node.key}}}},
              {"timeout", Map{{"days", 1}, {"step_iri", iri(escalation(node))}}}};
      break;
    }
    case Kind::call:
    case Kind::async: {
      // A child goes inline into the calling step's arguments, whose templates it keeps, or is
      // stored at the record API and called by its IRI.
      Value child = definition(*node.child, counter, records);
      if (node.by_iri) {
        records[node.child->name] = child.as_map();
        child = "/api/3/workflows/" + node.child->name;
      }
      made = {{"script", "call"}, {"workflowReference", child}};
      if (node.kind == Kind::async) made.set("apply_async", true);
      if (node.passes_marker) made.set("marker", tag_template(node));
      break;
    }
  }
  if (node.looped()) {
    List items;
    for (int item = 1; item <= node.items; ++item) items.push_back(item);
    made.set("for_each",
             Map{{"item", base::to_json(Value(items))}, {"parallel", node.loop == Loop::parallel}});
  }
  if (node.ignore_errors) made.set("ignore_errors", true);
  if (node.skipped_by_when) made.set("when", "{{ 1 == 2 }}");
  return made;
}

// Fills in each node's `next`, then writes the playbook.
Value definition(const Shape& shape, Counter& counter, Records& records) {
  Map start{{"@id", iri("start")}, {"name", "start"}, {"arguments", Map{{"script", "no_op"}}}};
  List steps{start};
  List routes;
  const auto step = [&](const std::string& name, Map arguments) {
    steps.push_back(Map{{"@id", iri(name)}, {"name", name}, {"arguments", std::move(arguments)}});
  };
  const auto route = [&](const std::string& from, const std::string& to) {
    routes.push_back(Map{{"sourceStep", iri(from)}, {"targetStep", iri(to)}});
  };
  std::string last = "start";
  for (std::size_t at = 0; at < shape.units.size(); ++at) {
    const Unit& unit = shape.units[at];
    const std::string after =
        !unit.join.empty() ? unit.join
        : at + 1 < shape.units.size()
            ? (shape.units[at + 1].opening.empty() ? shape.units[at + 1].nodes[0].name
                                                   : shape.units[at + 1].opening)
            : shape.end;
    std::string from = last;
    if (unit.form == Unit::parallel) {
      step(unit.opening, Map{{"script", "no_op"}});
      route(last, unit.opening);
      from = unit.opening;
    }
    if (unit.form == Unit::branching) {
      step(unit.opening, Map{{"script", "if"},
                             {"condition", unit.taken_first ? "{{ true }}" : "{{ false }}"},
                             {"true_step_iri", iri(unit.nodes[0].name)},
                             {"false_step_iri", iri(unit.nodes[1].name)}});
      route(last, unit.opening);
      from = unit.opening;
    }
    for (const Node& node : unit.nodes) {
      const_cast<Node&>(node).next = after;
      step(node.name, arguments(node, counter, records));
      route(from, node.name);
      if (node.kind == Kind::overrun) {
        // The answer leads to a call that the counter holds until the watchdog has ended the run.
        step(slow_step(node),
             Map{{"script", "api_call"}, {"url", counter.url("/slow/" + node.key)}});
        route(node.name, slow_step(node));
        route(slow_step(node), after);
      } else {
        route(node.name, after);
      }
      if (node.kind == Kind::met || node.kind == Kind::expires) {
        // The time-out's own way round, skipped when the condition is met.
        step(escalation(node), Map{{"script", "no_op"}});
        route(node.name, escalation(node));
        route(escalation(node), after);
      }
    }
    if (!unit.join.empty()) step(unit.join, Map{{"script", "no_op"}});
    last = unit.join.empty() ? unit.nodes[0].name : unit.join;
  }
  step(shape.end,
       Map{{"script", "set_result"},
           {"result",
            shape.depth == 0 ? shape.name : "{{ vars.marker | default('" + shape.name + "') }}"}});
  route(last, shape.end);
  return Map{{"uuid", shape.name},
             {"@id", "/api/3/workflows/" + shape.name},
             {"name", shape.name},
             {"isActive", true},
             {"triggerStep", iri("start")},
             {"steps", steps},
             {"routes", routes}};
}

// ---- The model ------------------------------------------------------------------------------

// Stands for any value in an expected result.
const Value kAny = Value("<any>");

// What a step or a run must end as, worked out from the shape.
struct Expected {
  std::set<std::string> statuses;
  Value result = kAny;
  std::string failure;             // the text of a failure that is not tolerated
  bool stopped = false;            // the failure is the watchdog's, which ends runs terminated
  std::set<std::string> failures;  // all it may be, when two fail side by side
  bool parks = false;              // waits for something outside the run before it ends
  bool cuts = false;               // skips the rest of its playbook, whose result is its own
  bool tolerates = false;          // ends with the error of a failure that it tolerated
  bool fails() const { return !failure.empty(); }
};

const std::set<std::string> kNotRun = {"incipient", "skipped", "terminated"};
// The watchdog's text, which the runs that it ends and their callers carry.
constexpr const char* kStopped = "QK-WF-54: Workflow terminated on exceeding the permissible time.";

// One item of a node, run alone.
Expected item(const Node& node, int number, bool retried);
// A whole run of a shape; `marker` is what its caller passed.
Expected run_of(const Shape& shape, const std::string& marker, bool retried);

Expected item(const Node& node, int number, bool retried) {
  Expected made{.statuses = {"finished"}};
  switch (node.kind) {
    case Kind::plain: made.result = tag(node, number); break;
    case Kind::fail: made.failure = "broke at " + node.name; break;
    case Kind::count:
      // The runs of a repeated playbook share the counter; their calls add up in the end.
      made.result = Map{{"hits", node.repeated ? kAny : Value(1)}};
      break;
    case Kind::until: made.result = Map{{"hits", 2}}; break;
    case Kind::flaky:
      if (retried) {
        made.result = Map{{"hits", 2}};
      } else {
        made.failure = "<flaky>";
      }
      break;
    case Kind::input:
      made.parks = true;
      made.result = Map{{"input", Map{{"answer", tag(node, number)}}}};
      break;
    case Kind::bare:
      made.parks = true;
      made.cuts = true;
      made.result = Map{{"input", Map{{"answer", tag(node, number)}}}};
      break;
    case Kind::filter:
      made.cuts = true;
      made.result = List{};
      break;
    // Reached, it ends the family; the checks of a revoked family stand apart.
    case Kind::revoke: made.parks = true; break;
    case Kind::met:
    case Kind::expires: made.parks = true; break;
    // The other installation's answer, or its failure in words of its own.
    case Kind::remote: made.parks = true; break;
    case Kind::remote_fail:
      made.parks = true;
      made.failure = "<remote>";
      break;
    case Kind::approval:
      made.parks = true;
      made.result = Map{{"approved", true}};
      break;
    case Kind::timeout:
      made.parks = true;
      made.result = Map{{"input", Map{}}};
      break;
    case Kind::delay: made.parks = true; break;
    case Kind::overrun:
      made.parks = true;
      made.stopped = true;
      made.failure = std::string(kStopped);
      break;
    case Kind::call: {
      const Expected child =
          run_of(*node.child, node.passes_marker ? tag(node, number) : "", false);
      made.parks = child.parks;
      made.failure = child.failure;
      made.stopped = child.stopped;
      made.failures = child.failures;
      made.result = child.result;
      // An error that the child tolerated is its own: the child ended well, so its caller ends
      // finished, whether the child ended within the caller's walk or after a wait.
      made.statuses = child.statuses;
      if (made.statuses.erase("finished_with_error") > 0) made.statuses.insert("finished");
      break;
    }
    case Kind::async: made.result = Map{{"task_id", kAny}}; break;
  }
  if (made.fails()) made.statuses = {made.stopped ? "terminated" : "failed"};
  return made;
}

// A node as its step ends.
Expected step_of(const Node& node, bool retried) {
  if (node.skipped_by_when) return {.statuses = {"skipped"}, .result = Map{}};
  Expected made;
  if (!node.looped()) {
    made = item(node, 0, retried);
  } else {
    List results;
    made.statuses = {"finished"};
    for (int number = 1; number <= node.items; ++number) {
      const Expected one = item(node, number, retried);
      results.push_back(one.result);
      made.parks = made.parks || one.parks;
      if (one.fails() && !made.fails()) {
        made.failure = one.failure;
        made.stopped = one.stopped;
      }
      made.failures.insert(one.failures.begin(), one.failures.end());
      if (!one.fails() && one.statuses.contains("finished_with_error")) {
        made.statuses.insert("finished_with_error");
      }
    }
    made.result = made.fails() ? kAny : Value(results);
    if (made.fails()) made.statuses = {made.stopped ? "terminated" : "failed"};
  }
  if (made.fails() && node.ignore_errors) {
    made.tolerates = true;
    made.statuses = {"finished_with_error"};
    made.result = node.looped() ? kAny : Value(Map{{"Error message", kAny}});
    made.failure.clear();
    made.failures.clear();
  }
  return made;
}

Expected run_of(const Shape& shape, const std::string& marker, bool retried) {
  Expected made{.statuses = {"finished"}};
  bool tolerated = false;  // a step ends with its error for certain
  std::optional<Value> cut;
  for (const Unit& unit : shape.units) {
    for (std::size_t at = 0; at < unit.nodes.size(); ++at) {
      if (unit.form == Unit::branching && (at == 0) != unit.taken_first) continue;
      const Expected step = step_of(unit.nodes[at], retried);
      made.parks = made.parks || step.parks;
      if (step.fails()) {
        if (!made.fails()) {
          made.failure = step.failure;
          made.stopped = step.stopped;
        }
        made.failures.insert(step.failure);
        made.failures.insert(step.failures.begin(), step.failures.end());
      }
      if (step.statuses.contains("finished_with_error")) {
        made.statuses.insert("finished_with_error");
        tolerated = tolerated || !step.statuses.contains("finished");
      }
      // What a run ends with when a filter has skipped its last step is left open.
      if (step.cuts) cut = unit.nodes[at].kind == Kind::filter ? kAny : step.result;
    }
    if (made.fails() || cut) break;
  }
  if (made.fails()) {
    made.statuses = {made.stopped ? "terminated" : "failed"};
  } else {
    // One tolerated error anywhere makes the run end with an error.
    if (tolerated) made.statuses.erase("finished");
    made.result = cut ? *cut : marker.empty() ? Value(shape.name) : Value(marker);
  }
  return made;
}

// ---- The driver and the checker -------------------------------------------------------------

struct Violation {
  int seed;
  std::string what;
};

std::string describe(const Shape& shape, int indent = 0) {
  std::ostringstream out;
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  out << pad << shape.name << ":";
  for (const Unit& unit : shape.units) {
    out << "\n"
        << pad << "  "
        << (unit.form == Unit::single ? "step"
            : unit.form == Unit::parallel
                ? "side by side"
                : (unit.taken_first ? "decision (first)" : "decision (second)"));
    for (const Node& node : unit.nodes) {
      out << "\n" << pad << "    " << node.name << " " << kKindNames[static_cast<int>(node.kind)];
      if (node.looped()) {
        out << fmt::format(" in a {} of {}", kLoopNames[static_cast<int>(node.loop)], node.items);
      }
      if (node.ignore_errors) out << " ignore_errors";
      if (node.skipped_by_when) out << " when-false";
      if (node.passes_marker) out << " passes-marker";
      if (node.delete_refused) out << " delete-refused";
      if (node.deletes_child) out << " child-deleted";
      if (node.child) out << (node.by_iri ? " by-iri" : " inline-definition");
      if (node.child) out << "\n" << describe(*node.child, indent + 6);
    }
  }
  return out.str();
}

std::vector<int> seeds_of(const char* text);

// The seeds asked for, or those of CI.
std::vector<int> chosen_seeds() {
  const char* asked = std::getenv("BRIMORDEV_MATRIX_SEEDS");
  return seeds_of(asked != nullptr ? asked : kSeeds);
}

class Matrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The seeds that draw overruns run under a short time limit, which the watchdog keeps.
    std::map<std::string, std::string> overrides;
    if (std::ranges::any_of(chosen_seeds(), [](int seed) { return seed >= kWatchdogFrom; }))
      overrides["VOSKEL_TASK_TIME_LIMIT"] = std::to_string(kTimeLimit);
    service = new Service(overrides);
    if (std::ranges::any_of(chosen_seeds(), [](int seed) { return seed >= kRemoteFrom; })) {
      // The installation of tenant-b, whose playbooks a run of this one calls by their alias.
      there = new Service({}, test::second_slot());
      join_as_peers(*service, *there);
      there->platform().seed(
          "workflows",
          remote_playbook("matrix-answers", {{"script", "set_result"}, {"result", "answered"}}));
      there->platform().seed(
          "workflows",
          remote_playbook("matrix-breaks", {{"script", "panic"}, {"reason", "broke over there"}}));
      there->start("web");
      there->start("worker");
    }
    service->start("web");
    service->start("worker");
    service->start("beat");
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
    delete there;
    there = nullptr;
  }

  // A playbook of the other installation: "start", then one step.
  static Map remote_playbook(const std::string& alias, Map arguments) {
    const auto step_iri = [&](const std::string& step) { return iri(alias + "-" + step); };
    return {
        {"uuid", alias},
        {"@id", "/api/3/workflows/" + alias},
        {"name", alias},
        {"aliasName", alias},
        {"isActive", true},
        {"triggerStep", step_iri("start")},
        {"steps", List{Map{{"@id", step_iri("start")},
                           {"name", "start"},
                           {"arguments", Map{{"script", "no_op"}}}},
                       Map{{"@id", step_iri("next")},
                           {"name", "next"},
                           {"arguments", std::move(arguments)}}}},
        {"routes", List{Map{{"sourceStep", step_iri("start")}, {"targetStep", step_iri("next")}}}}};
  }

  static Value run(std::int64_t id) {
    return service->call("GET", fmt::format("/wf/api/workflows/{}/", id)).json();
  }

  static bool ended(const std::string& status) {
    return status != "incipient" && status != "active" && status != "awaiting";
  }

  // Runs one seed to its end and gives what it broke.
  std::vector<Violation> check(int seed) {
    std::vector<Violation> found;
    const auto violation = [&](std::string what) { found.push_back({seed, std::move(what)}); };
    Generator generator(seed);
    const std::shared_ptr<Shape> top = generator.shape(0);
    std::map<std::string, const Shape*> shapes;
    std::map<std::string, const Node*> nodes;
    collect(*top, shapes, nodes);
    Records records;
    const Value playbook = definition(*top, counter, records);
    for (const auto& [name, record] : records) service->platform().seed("workflows", record);

    const Answer started =
        service->call("POST", "/wf/workflow/start/?force_debug=true", base::to_json(playbook));
    if (started.status != 200) {
      violation("the start answered " + started.body);
      return found;
    }
    io::Connection db(test::slot().database_url);
    const std::string like = fmt::format("m{}-%", seed);
    const auto family = [&] {
      return db.execute(
          "SELECT id, name, status, parent_wf_id FROM workflow_workflow "
          "WHERE name LIKE $1 ORDER BY id",
          {like});
    };
    const auto top_run = [&]() -> std::int64_t {
      for (const io::Row& row : family()) {
        if (row["name"].text() == top->name) return row["id"].integer();
      }
      return 0;
    };

    const bool needs_retry = [&] {
      const Expected first = run_of(*top, "", false);
      return first.failure == "<flaky>";
    }();
    // The asynchronous children deleted once they wait, and the runs whose deletion was refused.
    std::set<std::string> to_delete;
    for (const auto& [name, node] : nodes) {
      if (node->deletes_child) to_delete.insert(node->child->name);
    }
    std::set<std::int64_t> deleted;
    std::set<std::int64_t> refused;
    deleted_now.clear();
    calls_uncounted_now = false;
    bool retried = false;
    bool revoked = false;
    std::set<std::int64_t> going;  // the runs not ended when the revoke came
    std::set<std::int64_t> answered;
    std::set<std::string> watched;  // the condition waits dealt with, by rule
    const bool settled = eventually(
        [&] {
          // A call held past the time limit: the watchdog's job, until it has ended the runs
          // that hold the calls, which then come back.
          if (counter.holding() > 0) {
            Child job({BRIMOR_BINARY, "task", "workflow.tasks.terminate_long_running_pb"},
                      service->env(), service->log_of("task"));
            eventually([&] { return !job.running(); });
            if (db.execute("SELECT 1 FROM workflow_step s JOIN workflow_workflow w ON "
                           "w.id = s.workflow_id WHERE w.name LIKE $1 AND s.status = 'active' "
                           "AND w.status = 'active' AND s.args->>'url' LIKE '%/slow/%'",
                           {like})
                    .empty()) {
              counter.release();
            }
          }
          // Answer what waits for a person, each as its node says.
          bool timing_out = false;
          for (const io::Row& input :
               db.execute("SELECT i.id, i.workflow_id, i.step_id, i.input, w.name FROM "
                          "workflow_workflowinput i "
                          "JOIN workflow_workflow w ON w.id = i.workflow_id WHERE w.name LIKE $1",
                          {like})) {
            // The held call's evaluator keeps its family until the watchdog has ended it.
            if (counter.holding() > 0) break;
            const std::int64_t id = input["id"].integer();
            if (answered.contains(id)) continue;
            const std::string title = input["input"].json()["schema"]["title"].text();
            const auto node = nodes.find(title.substr(0, title.find(':')));
            if (node == nodes.end()) {
              violation("an input with an unknown title: " + title);
              answered.insert(id);
              continue;
            }
            const std::int64_t waiting_run = input["workflow_id"].integer();
            if (deleted.contains(waiting_run)) {
              answered.insert(id);
              continue;
            }
            if (to_delete.contains(input["name"].text())) {
              // Nothing waits for an asynchronous child: it goes while it waits, with its steps
              // and inputs.
              answered.insert(id);
              const Answer reply =
                  service->call("DELETE", fmt::format("/wf/api/workflows/{}/", waiting_run));
              if (reply.status != 204) {
                violation(fmt::format("deleting the waiting asynchronous child {} gave {}: {}",
                                      waiting_run, reply.status, reply.body));
                continue;
              }
              deleted.insert(waiting_run);
              ++deletes["waiting asynchronous child"];
              ++deleted_now[input["name"].text()];
              to_delete.erase(input["name"].text());
              check_gone(db, waiting_run, violation);
              continue;
            }
            if (node->second->delete_refused && refused.insert(waiting_run).second &&
                try_refused_delete(db, waiting_run, violation)) {
              // A failure or the watchdog ended its callers first, and the delete took it with
              // the runs below it, whose calls no longer count.
              answered.insert(id);
              deleted.insert(waiting_run);
              ++deleted_now[input["name"].text()];
              calls_uncounted_now = true;
              continue;
            }
            if (node->second->kind == Kind::timeout) {
              timing_out = true;
              continue;
            }
            if (node->second->kind == Kind::revoke) {
              // The whole family, from its top, while this input waits.
              for (const io::Row& row : family()) {
                if (!ended(row["status"].text())) going.insert(row["id"].integer());
              }
              const Answer reply = service->call("POST", "/wf/workflow/revoke/",
                                                 base::to_json(Value(Map{{"wfLogId", top_run()}})));
              answered.insert(id);
              revoked = true;
              if (reply.status != 200) {
                violation(fmt::format("the revoke answered {}: {}", reply.status, reply.body));
              }
              continue;
            }
            Map body{{"manual_input_id", id}, {"step_id", input["step_id"].integer()}};
            if (node->second->kind == Kind::overrun) {
              body.set("step_iri", iri(slow_step(*node->second)));
            } else if (node->second->kind != Kind::bare) {
              body.set("step_iri", iri(node->second->next));
            }
            if (node->second->kind == Kind::approval) {
              body.set("approved", true);
            } else {
              body.set("input", Map{{"answer", title}});
            }
            const Answer reply = service->call(
                "POST",
                fmt::format("/wf/api/workflows/{}/wfinput_resume/", input["workflow_id"].integer()),
                base::to_json(Value(body)));
            answered.insert(id);
            if (node->second->kind == Kind::overrun && reply.status == 200) {
              // Its run now holds the family in the held call: nothing else of it is answered
              // until the watchdog has ended it.
              eventually([&] { return counter.holding() > 0; }, std::chrono::seconds(10));
            }
            // An input of a run that a failure has just ended may be refused.
            const bool refused_rightly =
                reply.status == 400 && ended(run(input["workflow_id"].integer())["status"].text());
            if (reply.status != 200 && !refused_rightly) {
              violation(fmt::format("answering {} gave {}: {}", title, reply.status, reply.body));
            }
          }
          if (timing_out) {
            Child job({BRIMOR_BINARY, "task", "workflow.tasks.awaiting_playbook_timeout_task"},
                      service->env(), service->log_of("task"));
            eventually([&] { return !job.running(); });
          }
          // Meet each condition wait with a change of its record, or let its time pass.
          bool expiring = false;
          for (const io::Row& rule :
               db.execute("SELECT r.uuid, r.entity_id, r.parent_rule_id FROM rules_engine_rule r "
                          "JOIN workflow_workflow w ON w.id = r.workflow_id "
                          "WHERE w.name LIKE $1 AND r.parent_rule_id IS NOT NULL",
                          {like})) {
            if (!watched.insert(rule["uuid"].text()).second) continue;
            const std::string key = rule["entity_id"].text();
            const auto node = std::ranges::find_if(
                nodes, [&](const auto& entry) { return entry.second->key == key; });
            if (node == nodes.end()) {
              violation("a condition wait on an unknown record: " + key);
              continue;
            }
            if (node->second->kind == Kind::expires) {
              db.execute(
                  "UPDATE rules_engine_rule SET expiry = now() - interval '1 second' "
                  "WHERE uuid = $1",
                  {rule["parent_rule_id"].text()});
              continue;
            }
            const Value change = List{Map{{"entityType", "alerts"},
                                          {"entityUuid", key},
                                          {"operation", "update"},
                                          {"data", Map{{"newData", Map{{"severity", "high"}}},
                                                       {"oldData", Map{{"severity", "low"}}}}}}};
            const Answer reply =
                service->call("POST", "/rule/api/rules/events/", base::to_json(change));
            if (reply.status != 202) {
              violation(fmt::format("reporting the change of {} gave {}: {}", key, reply.status,
                                    reply.body));
            }
          }
          // The time-out job takes the waits of awaiting runs: again, until none is left.
          expiring = !db.execute(
                            "SELECT 1 FROM rules_engine_rule r JOIN workflow_workflow w ON "
                            "w.id = r.workflow_id WHERE w.name LIKE $1 AND "
                            "r.parent_rule_id IS NULL AND r.expiry < now()",
                            {like})
                          .empty();
          if (expiring) {
            Child job({BRIMOR_BINARY, "task", "workflow.tasks.rule_based_timeout_task"},
                      service->env(), service->log_of("task"));
            eventually([&] { return !job.running(); });
          }
          const io::Result runs = family();
          if (runs.empty()) return false;
          const bool all_ended = std::ranges::all_of(
              runs, [&](const io::Row& row) { return ended(row["status"].text()); });
          if (!all_ended || !async_children_started(runs, shapes, deleted_now)) return false;
          const std::int64_t id = top_run();
          if (needs_retry && !retried) {
            const Value failed = run(id);
            if (failed["status"] != Value("failed")) return true;
            check_failure_text(failed, violation);
            retried = true;
            const Answer again =
                service->call("GET", fmt::format("/wf/api/workflows/{}/retry/", id));
            if (again.status != 200) {
              violation("the retry answered " + again.body);
              return true;
            }
            // The retry is under way once the run no longer reads failed.
            eventually([&] { return run(id)["status"] != Value("failed"); },
                       std::chrono::seconds(10));
            return false;
          }
          return true;
        },
        // Each overrun holds its family until the watchdog, a few seconds past the time limit.
        std::chrono::seconds(45 + 10 * overruns(*top, 1)));
    if (!settled) {
      std::string left;
      for (const io::Row& row : family()) {
        left +=
            fmt::format(" {}#{}={}", row["name"].text(), row["id"].integer(), row["status"].text());
      }
      violation("the family did not end:" + left);
      return found;
    }

    // Every run of the family against its shape.
    retried_now = retried;
    const io::Result runs = family();
    std::map<std::int64_t, Value> by_id;
    for (const io::Row& row : runs) by_id[row["id"].integer()] = run(row["id"].integer());
    const std::int64_t top_id = top_run();
    const Value& top_value = by_id[top_id];
    if (std::getenv("BRIMORDEV_MATRIX_DUMP") != nullptr) {
      for (const auto& [id, each] : by_id) std::cout << base::to_json(each) << "\n";
    }
    if (revoked) {
      // Every run called from the top that had not ended, however deep, ends terminated, with
      // nothing left running or waiting. Asynchronous children are no part of it and end as they
      // would; a child that had ended stays as it ended.
      std::set<std::string> apart;
      called_async(*top, false, apart);
      std::set<std::int64_t> family_ids = {top_id};
      for (const io::Row& row : runs) {
        if (!row["parent_wf_id"].is_null() && !apart.contains(row["name"].text()) &&
            family_ids.contains(row["parent_wf_id"].integer()))
          family_ids.insert(row["id"].integer());
      }
      for (const std::int64_t id : family_ids) {
        const Value& each = by_id[id];
        if (going.contains(id) && each["status"] != Value("terminated")) {
          violation(fmt::format("{} run {}: status {} after the revoke, where terminated was due",
                                each["name"].text(), id, each["status"].text()));
        }
        for (const Value& one : each["steps"].items()) {
          const std::string status = one["status"].text();
          if (status == "active" || status == "awaiting") {
            violation(fmt::format("{} run {} step {}: still {} after the revoke",
                                  each["name"].text(), id, one["name"].text(), status));
          }
        }
      }
    } else {
      check_run(*top, top_value, run_of(*top, "", retried), true, by_id, violation);
      if (top_value["status"] == Value("failed")) check_failure_text(top_value, violation);
      for (const io::Row& row : runs) {
        const Value& each = by_id[row["id"].integer()];
        check_ended_steps(*shapes.at(row["name"].text()), each, violation);
      }
      check_children(*top, top_value, by_id, violation, retried);
    }

    // Calls made once per step and item.
    check_counts(by_id, shapes, violation);

    // Nothing of the family is left behind.
    const bool clean = eventually(
        [&] {
          return db.execute(
                       "SELECT 1 FROM workflow_workflowinput i JOIN workflow_workflow w ON "
                       "w.id = i.workflow_id WHERE w.name LIKE $1",
                       {like})
                     .empty() &&
                 db.execute(
                       "SELECT 1 FROM rules_engine_rule r JOIN workflow_workflow w ON "
                       "w.id = r.workflow_id WHERE w.name LIKE $1",
                       {like})
                     .empty() &&
                 db.execute("SELECT 1 FROM voskel_outbox").empty();
        },
        std::chrono::seconds(5));
    if (!clean) {
      const io::Result outbox = db.execute("SELECT routing_key, due FROM voskel_outbox");
      const io::Result inputs = db.execute(
          "SELECT i.id FROM workflow_workflowinput i JOIN workflow_workflow w ON w.id = "
          "i.workflow_id WHERE w.name LIKE $1",
          {like});
      violation(fmt::format("left behind: {} outbox messages, {} pending inputs", outbox.size(),
                            inputs.size()));
    }

    // An ended family: a third of the seeds delete a child of it, a third its top run.
    if (seed >= kDeleteFrom && seed % 3 != 0) {
      delete_ended(db, family(), seed % 3 == 2 ? top_run() : first_child(family()), violation);
    }
    return found;
  }

  // Deletes a waiting child whose callers wait for it, which is refused and takes nothing. Once
  // a failure or the watchdog has ended its callers the delete may go through, and gives true:
  // then nothing may wait for it still.
  template <class Report>
  static bool try_refused_delete(io::Connection& db, std::int64_t id, Report& violation) {
    const io::Result before = db.execute(
        "SELECT w.status, w.parent_id, (SELECT count(*) FROM workflow_step WHERE workflow_id = "
        "w.id) AS steps FROM workflow_workflow w WHERE w.id = $1",
        {id});
    if (before.empty() || before[0]["status"].text() != "awaiting") return false;
    const Answer reply = service->call("DELETE", fmt::format("/wf/api/workflows/{}/", id));
    ++deletes["refused"];
    if (reply.status == 204) {
      // The calling step, or the loop item that notes the run.
      const io::Result waiting = db.execute(
          "SELECT s.name FROM workflow_step s JOIN workflow_step loop ON loop.id = "
          "coalesce(s.parent_id, s.id) JOIN workflow_workflow w ON w.id = loop.workflow_id "
          "WHERE (s.id = $1 OR (s.parent_id = $1 AND s.data::jsonb -> 'called_run' = "
          "to_jsonb($2::bigint))) AND s.status IN ('active', 'awaiting') "
          "AND w.status IN ('incipient', 'active', 'awaiting')",
          {before[0]["parent_id"].integer(), id});
      if (!waiting.empty()) {
        violation(fmt::format("deleting child {} gave 204 while step {} waits for it", id,
                              waiting[0]["name"].text()));
      }
      check_gone(db, id, violation);
      return true;
    }
    if (reply.status != 409) {
      violation(fmt::format("deleting the waited-for child {} gave {}: {}", id, reply.status,
                            reply.body));
    }
    const bool kept =
        db.execute("SELECT count(*) AS n FROM workflow_step WHERE workflow_id = $1", {id})[0]["n"]
                .integer() == before[0]["steps"].integer() &&
        !db.execute("SELECT 1 FROM workflow_workflow WHERE id = $1", {id}).empty();
    if (!kept) violation(fmt::format("the refused delete of {} took some of it", id));
    return false;
  }

  // How many runs of the family, called `times` times, wait for the watchdog.
  static int overruns(const Shape& shape, int times) {
    int count = 0;
    for (const Unit& unit : shape.units) {
      for (const Node& node : unit.nodes) {
        if (node.kind == Kind::overrun) count += times * node.items;
        if (node.child) count += overruns(*node.child, times * node.items);
      }
    }
    return count;
  }

  static std::int64_t first_child(const io::Result& runs) {
    for (const io::Row& row : runs) {
      if (!row["parent_wf_id"].is_null()) return row["id"].integer();
    }
    return 0;
  }

  // The run, its steps and inputs are gone.
  template <class Report>
  static void check_gone(io::Connection& db, std::int64_t id, Report& violation) {
    const Answer read = service->call("GET", fmt::format("/wf/api/workflows/{}/", id));
    const bool gone =
        read.status == 404 &&
        db.execute("SELECT 1 FROM workflow_step WHERE workflow_id = $1", {id}).empty() &&
        db.execute("SELECT 1 FROM workflow_workflowinput WHERE workflow_id = $1", {id}).empty();
    if (!gone) violation(fmt::format("the deleted run {} is still there in part", id));
  }

  // What the history of a run shows: its status, and each step's name, status and result.
  static Value history(const Value& actual) {
    List steps;
    for (const Value& each : actual["steps"].items()) {
      steps.push_back(
          Map{{"name", each["name"]}, {"status", each["status"]}, {"result", each["result"]}});
    }
    return Map{{"status", actual["status"]}, {"steps", steps}};
  }

  // Deletes the ended run `target` of the family `runs`: it goes with every run below it, and the
  // rest of the family keeps its history.
  template <class Report>
  static void delete_ended(io::Connection& db, const io::Result& runs, std::int64_t target,
                           Report& violation) {
    if (target == 0) return;
    std::set<std::int64_t> going = {target};
    std::map<std::int64_t, Value> staying;
    // A run is newer than the run that called it.
    for (const io::Row& row : runs) {
      const std::int64_t id = row["id"].integer();
      if (!row["parent_wf_id"].is_null() && going.contains(row["parent_wf_id"].integer())) {
        going.insert(id);
      } else if (!going.contains(id)) {
        staying[id] = history(run(id));
      }
    }
    const Answer reply = service->call("DELETE", fmt::format("/wf/api/workflows/{}/", target));
    if (reply.status != 204) {
      violation(
          fmt::format("deleting the ended run {} gave {}: {}", target, reply.status, reply.body));
      return;
    }
    ++deletes[staying.empty() ? "ended family" : "ended child"];
    for (const std::int64_t id : going) check_gone(db, id, violation);
    for (const auto& [id, before] : staying) {
      const Value after = history(run(id));
      if (after != before) {
        violation(fmt::format("deleting run {} changed run {}: {} became {}", target, id,
                              base::to_json(before), base::to_json(after)));
      }
    }
  }

  static void collect(const Shape& shape, std::map<std::string, const Shape*>& shapes,
                      std::map<std::string, const Node*>& nodes) {
    shapes[shape.name] = &shape;
    for (const Unit& unit : shape.units) {
      for (const Node& node : unit.nodes) {
        nodes[node.name] = &node;
        if (node.child) collect(*node.child, shapes, nodes);
      }
    }
  }

  // An asynchronous child starts after its calling step has ended, so the family may look ended
  // before it has all its runs.
  // `deleted` counts the runs of each playbook that the driver deleted.
  static bool async_children_started(const io::Result& runs,
                                     const std::map<std::string, const Shape*>& shapes,
                                     const std::map<std::string, int>& deleted) {
    // Each finished asynchronous call of every run adds its items to the runs due of its
    // playbook: three runs that each start three children make nine.
    std::map<std::string, std::size_t> named;
    std::map<std::string, std::size_t> due;
    for (const io::Row& row : runs) ++named[row["name"].text()];
    for (const auto& [name, count] : deleted) named[name] += static_cast<std::size_t>(count);
    for (const io::Row& row : runs) {
      const Shape& shape = *shapes.at(row["name"].text());
      std::optional<Value> actual;
      for (const Unit& unit : shape.units) {
        for (const Node& node : unit.nodes) {
          if (node.kind != Kind::async || node.repeated) continue;
          if (!actual) actual = run(row["id"].integer());
          const Value* calling = step(*actual, node.name);
          const std::string status = calling == nullptr ? "" : (*calling)["status"].text();
          if (status == "finished" || status == "finished_with_error") {
            due[node.child->name] += static_cast<std::size_t>(node.items);
          }
        }
      }
    }
    return std::ranges::all_of(
        due, [&](const auto& entry) { return named[entry.first] >= entry.second; });
  }

  // The playbooks run asynchronously, or called from one that is.
  static void called_async(const Shape& shape, bool under, std::set<std::string>& names) {
    if (under) names.insert(shape.name);
    for (const Unit& unit : shape.units) {
      for (const Node& node : unit.nodes) {
        if (node.child) called_async(*node.child, under || node.kind == Kind::async, names);
      }
    }
  }

  static const Value* step(const Value& of, const std::string& name) {
    for (const Value& each : of["steps"].items()) {
      if (each["name"] == Value(name)) return &each;
    }
    return nullptr;
  }

  // Whether `actual` is what `wanted` describes; kAny matches anything, a map the keys it names.
  static bool matches(const Value& actual, const Value& wanted) {
    if (wanted == kAny) return true;
    if (wanted.is_map() && actual.is_map()) {
      return std::ranges::all_of(wanted.as_map(), [&](const Map::Entry& entry) {
        const Value* found = actual.as_map().find(entry.key);
        return found != nullptr && matches(*found, entry.value);
      });
    }
    if (wanted.is_list() && actual.is_list()) {
      if (wanted.items().size() != actual.items().size()) return false;
      for (std::size_t at = 0; at < wanted.items().size(); ++at) {
        if (!matches(actual.items()[at], wanted.items()[at])) return false;
      }
      return true;
    }
    return actual == wanted;
  }

  // The failed step's error text is the run's, word for word.
  template <class Report>
  static void check_failure_text(const Value& failed, Report& violation) {
    const Value& result = failed["result"];
    for (const Value& each : failed["steps"].items()) {
      if (each["status"] == Value("failed") && each["result"] == result) return;
    }
    violation(fmt::format("the failed run {} holds {}, which no failed step of it holds",
                          failed["name"].text(), base::to_json(result)));
  }

  // One run against its expectation: the run's status and result, and its nodes'.
  template <class Report>
  static void check_run(const Shape& shape, const Value& actual, const Expected& wanted, bool top,
                        const std::map<std::int64_t, Value>&, Report& violation) {
    const std::string status = actual["status"].text();
    const auto where = [&](const std::string& name) {
      return fmt::format("{} run {} step {}", shape.name, actual["id"].as_integer(), name);
    };
    if (!wanted.statuses.contains(status)) {
      violation(fmt::format("{} run {}: status {} where {} was due", shape.name,
                            actual["id"].as_integer(), status, join(wanted.statuses)));
    }
    // The clean-up trims the result of an ended child run once its caller has taken it.
    const bool trimmed = !top && actual["result"] == Value(Map{{"message", "--truncated--"}});
    if (!trimmed && wanted.fails() && wanted.failure != "<flaky>") {
      const Value& text = actual["result"]["Error message"];
      if (!text.is_text() ||
          (!wanted.failures.contains(text.text()) && !wanted.failures.contains("<remote>"))) {
        violation(
            fmt::format("{} run: the failure \"{}\" does not reach it unchanged; its result "
                        "is {}",
                        shape.name, wanted.failure, base::to_json(actual["result"])));
      }
    } else if (!trimmed && !wanted.fails() && !matches(actual["result"], wanted.result)) {
      violation(fmt::format("{} run: result {} where {} was due", shape.name,
                            base::to_json(actual["result"]), base::to_json(wanted.result)));
    }
    // The steps, unit by unit, up to and including the first that fails.
    bool failed = false;
    bool cut = false;
    for (const Unit& unit : shape.units) {
      if (cut) {
        for (const Node& node : unit.nodes)
          expect_status(actual, node.name, {"skipped"}, where, violation);
        if (!unit.opening.empty())
          expect_status(actual, unit.opening, {"skipped"}, where, violation);
        if (!unit.join.empty()) expect_status(actual, unit.join, {"skipped"}, where, violation);
        continue;
      }
      if (failed) {
        for (const Node& node : unit.nodes)
          expect_status(actual, node.name, kNotRun, where, violation);
        if (!unit.join.empty()) expect_status(actual, unit.join, kNotRun, where, violation);
        continue;
      }
      if (!unit.opening.empty())
        expect_status(actual, unit.opening, {"finished"}, where, violation);
      std::vector<Expected> steps;
      bool unit_fails = false;
      bool fails_at_once = false;
      for (std::size_t at = 0; at < unit.nodes.size(); ++at) {
        const bool taken = unit.form != Unit::branching || (at == 0) == unit.taken_first;
        Expected one =
            taken ? step_of(unit.nodes[at], retried_now) : Expected{.statuses = {"skipped"}};
        if (one.fails()) {
          unit_fails = true;
          if (!one.parks) fails_at_once = true;
        }
        cut = cut || one.cuts;
        steps.push_back(std::move(one));
      }
      for (std::size_t at = 0; at < unit.nodes.size(); ++at) {
        Expected one = steps[at];
        if (unit_fails && !one.fails() && one.statuses != std::set<std::string>{"skipped"}) {
          // A sibling of a failure ends as it would have, or is stopped by it, or never starts.
          // One that would wait is stopped, unless a failure that it tolerates comes first and
          // ends its waits.
          if (fails_at_once && one.parks && !one.tolerates) {
            one.statuses = kNotRun;
          } else {
            one.statuses.insert(kNotRun.begin(), kNotRun.end());
          }
          one.result = kAny;
        }
        if (unit_fails && one.fails()) one.statuses.insert("terminated");
        expect_step(actual, unit.nodes[at].name, one, where, violation);
        const Node& node = unit.nodes[at];
        const Value* ran = step(actual, node.name);
        if ((node.kind == Kind::met || node.kind == Kind::expires) && ran != nullptr &&
            (*ran)["status"] == Value("finished")) {
          std::set<std::string> wanted = {node.kind == Kind::met ? "skipped" : "finished"};
          // A failure beside the wait can end the run after its time-out, before the step that
          // the time-out leads to has run: that step then ends with the run.
          if (unit_fails && node.kind == Kind::expires)
            wanted.insert(kNotRun.begin(), kNotRun.end());
          expect_status(actual, escalation(node), wanted, where, violation);
        }
      }
      if (unit_fails) {
        failed = true;
        if (!unit.join.empty()) expect_status(actual, unit.join, kNotRun, where, violation);
      } else if (!unit.join.empty()) {
        expect_status(actual, unit.join, {"finished"}, where, violation);
      }
    }
    expect_status(actual, shape.end,
                  failed ? kNotRun
                  : cut  ? std::set<std::string>{"skipped"}
                         : std::set<std::string>{"finished"},
                  where, violation);
  }

  template <class Where, class Report>
  static void expect_status(const Value& run, const std::string& name,
                            const std::set<std::string>& statuses, const Where& where,
                            Report& violation) {
    const Value* found = step(run, name);
    if (found == nullptr) {
      violation(where(name) + ": missing");
      return;
    }
    const std::string status = (*found)["status"].text();
    if (!statuses.contains(status)) {
      violation(fmt::format("{}: status {} where {} was due", where(name), status, join(statuses)));
    }
  }

  template <class Where, class Report>
  static void expect_step(const Value& run, const std::string& name, const Expected& wanted,
                          const Where& where, Report& violation) {
    expect_status(run, name, wanted.statuses, where, violation);
    const Value* found = step(run, name);
    if (found == nullptr) return;
    const std::string status = (*found)["status"].text();
    if ((status == "finished" || status == "finished_with_error" || status == "skipped") &&
        !matches((*found)["result"], wanted.result)) {
      violation(fmt::format("{}: result {} where {} was due", where(name),
                            base::to_json((*found)["result"]), base::to_json(wanted.result)));
    }
  }

  // No step of an ended run waits or runs, nor sits unstarted behind a predecessor that ended and
  // let it through.
  template <class Report>
  static void check_ended_steps(const Shape& shape, const Value& actual, Report& violation) {
    std::map<std::string, std::vector<std::string>> before;
    std::string last = "start";
    for (const Unit& unit : shape.units) {
      const std::string from = unit.opening.empty() ? last : unit.opening;
      if (!unit.opening.empty()) before[unit.opening] = {last};
      for (const Node& node : unit.nodes) {
        before[node.name] = {from};
        if (!unit.join.empty()) before[unit.join].push_back(node.name);
        if (node.kind == Kind::overrun) before[slow_step(node)] = {node.name};
      }
      last = !unit.join.empty()                    ? unit.join
             : unit.nodes[0].kind == Kind::overrun ? slow_step(unit.nodes[0])
                                                   : unit.nodes[0].name;
      if (unit.join.empty()) {
        // A single node leads on to what follows.
      }
    }
    before[shape.end] = {last};
    // A record condition's wait also leads to what follows through its time-out's own step, which
    // its time-out takes and which waits for the wait alone.
    for (const Unit& unit : shape.units) {
      for (const Node& node : unit.nodes) {
        if (node.kind != Kind::met && node.kind != Kind::expires) continue;
        for (auto& [name, predecessors] : before) {
          if (std::ranges::find(predecessors, node.name) != predecessors.end())
            predecessors.push_back(escalation(node));
        }
        before[escalation(node)] = {node.name};
      }
    }
    for (const Value& each : actual["steps"].items()) {
      const std::string status = each["status"].text();
      const std::string name = each["name"].text();
      if (status == "active" || status == "awaiting") {
        violation(fmt::format("{} run {} ({}) step {}: still {}", shape.name,
                              actual["id"].as_integer(), actual["status"].text(), name, status));
      }
      if (status != "incipient") continue;
      // Every predecessor ended and at least one let it through: it should have run or been
      // skipped.
      bool through = false;
      bool ready = true;
      std::string seen;
      for (const std::string& predecessor : before[name]) {
        const Value* found = step(actual, predecessor);
        const std::string ended_as = found == nullptr ? "" : (*found)["status"].text();
        through = through || ended_as == "finished" || ended_as == "finished_with_error";
        ready = ready && (ended_as == "finished" || ended_as == "finished_with_error" ||
                          ended_as == "skipped");
        seen += fmt::format(" {}={}", predecessor, ended_as);
      }
      if (through && ready) {
        violation(fmt::format("{} run {} ({}) step {}: incipient behind{}", shape.name,
                              actual["id"].as_integer(), actual["status"].text(), name, seen));
      }
    }
  }

  // Each call that ran has its children, each ended as its own shape says (or stopped with its
  // caller's failure).
  template <class Report>
  static void check_children(const Shape& shape, const Value& parent,
                             const std::map<std::int64_t, Value>& runs, Report& violation,
                             bool retried) {
    for (const Unit& unit : shape.units) {
      for (const Node& node : unit.nodes) {
        if (!node.child) continue;
        const Value* calling = step(parent, node.name);
        if (calling == nullptr) continue;
        const std::string status = (*calling)["status"].text();
        std::vector<const Value*> children;
        for (const auto& [id, child] : runs) {
          if (child["name"] != Value(node.child->name)) continue;
          if (node.kind == Kind::call && child["parent_wf"] != parent["id"] &&
              !(child["parent_wf"].is_map() && child["parent_wf"]["id"] == parent["id"])) {
            continue;
          }
          children.push_back(&child);
        }
        const bool ran = status == "finished" || status == "finished_with_error" ||
                         status == "failed" || status == "terminated";
        if (!ran || status == "terminated") {
          if (status == "skipped" && !children.empty()) {
            violation(fmt::format("{} step {}: skipped but {} child runs started", shape.name,
                                  node.name, children.size()));
          }
        }
        std::size_t due = static_cast<std::size_t>(node.items);
        if (const auto gone = deleted_now.find(node.child->name); gone != deleted_now.end())
          due -= static_cast<std::size_t>(gone->second);
        // The asynchronous children of a repeated playbook cannot be told apart by their caller.
        if ((status == "finished" || status == "finished_with_error") && node.kind == Kind::async &&
            !node.repeated && children.size() != due) {
          violation(fmt::format("{} step {}: {} asynchronous child runs where {} were due",
                                shape.name, node.name, children.size(), due));
        }
        if (status == "finished" && node.kind == Kind::call && children.size() != due) {
          violation(fmt::format("{} step {}: {} child runs where {} were due", shape.name,
                                node.name, children.size(), due));
        }
        const Expected own = run_of(*node.child, "", false);
        for (const Value* child : children) {
          Expected wanted = own;
          wanted.result = kAny;  // the parent's step holds it, item by item
          if (status != "finished" && status != "finished_with_error" && node.kind == Kind::call) {
            wanted.statuses.insert("terminated");
          }
          if (node.kind == Kind::call && parent["status"] == Value("failed") && own.parks) {
            wanted.statuses.insert("terminated");
          }
          if (wanted.statuses.contains("terminated") && (*child)["status"] == Value("terminated")) {
            check_children(*node.child, *child, runs, violation, retried);
            continue;
          }
          check_run(*node.child, *child, wanted, false, runs, violation);
          check_children(*node.child, *child, runs, violation, retried);
        }
      }
    }
  }

  // Each counting step made one call per item (two for a step that repeats until it sees two),
  // none when it did not run; a step stopped by a failure made at most that many. Looped children
  // run one shape several times, so the calls add up over the runs of each shape.
  template <class Report>
  void check_counts(const std::map<std::int64_t, Value>& runs,
                    const std::map<std::string, const Shape*>& shapes, Report& violation) {
    std::map<std::string, std::pair<int, int>> due;  // path: least and most calls
    for (const auto& [id, actual] : runs) {
      const auto shape = shapes.find(actual["name"].text());
      if (shape == shapes.end()) continue;
      for (const Unit& unit : shape->second->units) {
        for (const Node& node : unit.nodes) {
          if (node.kind != Kind::count && node.kind != Kind::until) continue;
          const Value* found = step(actual, node.name);
          const std::string status = found == nullptr ? "" : (*found)["status"].text();
          const int per_item = node.kind == Kind::until ? 2 : 1;
          for (int item = node.looped() ? 1 : 0; item <= (node.looped() ? node.items : 0); ++item) {
            auto& [least, most] = due[fmt::format("/count/{}/{}", node.key, item)];
            if (status == "finished") least += per_item;
            if (status != "skipped" && status != "incipient") most += per_item;
          }
        }
      }
    }
    for (const auto& [path, range] : due) {
      const int hits = counter.hits(path);
      if (hits < range.first || (hits > range.second && !calls_uncounted_now)) {
        violation(fmt::format("{} calls to {} where {} were due", hits, path,
                              range.first == range.second
                                  ? std::to_string(range.first)
                                  : fmt::format("{} to {}", range.first, range.second)));
      }
    }
  }

  static std::string join(const std::set<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) joined += (joined.empty() ? "" : " or ") + text;
    return joined;
  }

  Counter counter;
  static inline bool retried_now = false;
  static inline std::map<std::string, int> deleted_now;  // the runs deleted, by playbook
  static inline bool calls_uncounted_now = false;        // a deleted run made calls of its own
  static inline std::map<std::string, int> deletes;      // the deletes tried over the seeds run
  static Service* service;
  static Service* there;  // the other installation, for the seeds that call it
};
Service* Matrix::service = nullptr;
Service* Matrix::there = nullptr;

std::vector<int> seeds_of(const char* text) {
  std::vector<int> seeds;
  std::stringstream list(text);
  std::string part;
  while (std::getline(list, part, ',')) {
    const auto dash = part.find('-');
    if (dash == std::string::npos) {
      seeds.push_back(std::stoi(part));
    } else {
      for (int seed = std::stoi(part.substr(0, dash)); seed <= std::stoi(part.substr(dash + 1));
           ++seed) {
        seeds.push_back(seed);
      }
    }
  }
  return seeds;
}

TEST_F(Matrix, GeneratedPlaybooksEndAsTheirShapesSay) {
  const char* asked = std::getenv("BRIMORDEV_MATRIX_SEEDS");
  const std::vector<int> seeds = chosen_seeds();
  int failing = 0;
  int ran = 0;
  std::map<std::string, int> drawn;  // the steps of each kind over the seeds run
  const auto count = [&](const auto& self, const Shape& shape) -> void {
    for (const Unit& unit : shape.units) {
      for (const Node& node : unit.nodes) {
        ++drawn[kKindNames[static_cast<int>(node.kind)]];
        if (node.child) self(self, *node.child);
      }
    }
  };
  for (const int seed : seeds) {
    if (asked == nullptr && kBroken.contains(seed)) continue;
    ++ran;
    count(count, *Generator(seed).shape(0));
    retried_now = false;
    const std::vector<Violation> found = check(seed);
    if (found.empty()) continue;
    ++failing;
    Generator generator(seed);
    std::string report = fmt::format("seed {}:\n{}\n", seed, describe(*generator.shape(0), 2));
    for (const Violation& each : found) report += "  - " + each.what + "\n";
    ADD_FAILURE() << report;
  }
  std::string kinds;
  for (const auto& [kind, times] : drawn) kinds += fmt::format(" {} {}", kind, times);
  std::string tried;
  for (const auto& [what, times] : deletes) tried += fmt::format(" {} {}", what, times);
  std::cout << fmt::format(
      "matrix: {} of {} seeds broke an invariant; steps drawn:{}; deletes:{}\n", failing, ran,
      kinds, tried);
}

}  // namespace
}  // namespace e2e
