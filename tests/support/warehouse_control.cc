/*
 * Turns each control operation into one blocking HTTP request and unpacks the JSON answer. The
 * public methods build a path and body and pass them to call(), which adds the prefix, checks the
 * status and parses the reply. The object holds only the base address, so nothing is cached and
 * each query reads the service afresh. Waiting is done by polling the counters through the same
 * route.
 */
#include "support/warehouse_control.h"

#include <cctype>
#include <stdexcept>
#include <thread>

namespace quillmarsh::testing {

namespace {

// Keeps ASCII letters, digits and the four marks tested below, and writes other bytes as % and two
// hex digits: "a b/c" becomes "a%20b%2Fc".
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index hex
  // out of bounds. Byte 0xC3 gives indexes 12 and 3, so "%C3".
  for (const unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

WarehouseControl::WarehouseControl(const WarehouseService& service) : base_(service.url("")) {}

WarehouseControl::WarehouseControl(std::string base_url) : base_(std::move(base_url)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

boost::json::value WarehouseControl::call(const std::string& method, const std::string& path,
                                          const std::string& body) const {
  // A POST without a body sends an empty JSON object, which is what lets clear_scripts() pass only
  // a path.
  const auto r = plain_request(method, base_ + "/_ctl/wh" + path, method == "POST" && body.empty() ? "{}" : body);
  // Any status but 200 throws, other 2xx codes included. A 200 reply must still hold valid JSON,
  // or parse throws.
  if (r.status != 200) {
    throw std::runtime_error("warehouse control " + method + " " + path + ": HTTP " + std::to_string(r.status) + " " +
                             r.body);
  }
  return boost::json::parse(r.body);
}

void WarehouseControl::reset(bool database) const {
  call("POST", "/reset", boost::json::serialize(boost::json::object{{"database", database}}));
}

boost::json::object WarehouseControl::config() const { return call("GET", "/config").as_object(); }

void WarehouseControl::configure(const boost::json::object& members) const {
  call("POST", "/config", boost::json::serialize(members));
}

// One script is sent, so its id is the first of the list: {"ids": [7]} returns 7.
int64_t WarehouseControl::add_script(const boost::json::object& script) const {
  return call("POST", "/scripts", boost::json::serialize(script)).at("ids").at(0).as_int64();
}

boost::json::array WarehouseControl::scripts() const { return call("GET", "/scripts").at("scripts").as_array(); }

void WarehouseControl::clear_scripts() const { call("POST", "/scripts/clear"); }

int64_t WarehouseControl::add_fault(const boost::json::object& fault) const {
  return call("POST", "/faults", boost::json::serialize(fault)).at("ids").at(0).as_int64();
}

boost::json::array WarehouseControl::faults() const { return call("GET", "/faults").at("faults").as_array(); }

void WarehouseControl::clear_faults() const { call("POST", "/faults/clear"); }

// Empty filters are left out of the query, so log(5, "status") asks for
// "/log?since=5&kind=status". Encoding keeps an & inside a value from starting another parameter.
boost::json::array WarehouseControl::log(int64_t since, const std::string& kind,
                                         const std::string& statement_id) const {
  std::string q = "/log?since=" + std::to_string(since);
  if (!kind.empty()) q += "&kind=" + percent_encode(kind);
  if (!statement_id.empty()) q += "&statement_id=" + percent_encode(statement_id);
  return call("GET", q).at("requests").as_array();
}

boost::json::object WarehouseControl::counters() const { return call("GET", "/counters").as_object(); }

// Each call fetches all counters again, so two calls may see different moments; use counters() to
// compare values from one snapshot.
int64_t WarehouseControl::counter(const std::string& name) const { return counters().at(name).as_int64(); }

boost::json::array WarehouseControl::statements() const {
  return call("GET", "/statements").at("statements").as_array();
}

// The id is encoded so that a slash in it stays within one path segment.
boost::json::object WarehouseControl::statement(const std::string& statement_id) const {
  return call("GET", "/statements/" + percent_encode(statement_id)).as_object();
}

boost::json::array WarehouseControl::sessions() const { return call("GET", "/sessions").at("sessions").as_array(); }

boost::json::object WarehouseControl::sql(const std::string& text) const {
  return call("POST", "/sql", boost::json::serialize(boost::json::object{{"sql", text}})).as_object();
}

void WarehouseControl::set_routines(const boost::json::array& routines) const {
  call("POST", "/routines", boost::json::serialize(boost::json::object{{"routines", routines}, {"mode", "set"}}));
}

void WarehouseControl::load_sample_data() const { call("POST", "/sample-data"); }

bool WarehouseControl::wait_for(const std::function<bool(const boost::json::object&)>& done,
                                std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so even a zero limit gets one try, and a change
    // during the last sleep is still seen. The limit doesn't cut short a running request, and an
    // exception from one ends the wait.
    if (done(counters())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The match is exact: a counter that goes from 2 to 4 between polls is never seen as 3.
bool WarehouseControl::wait_for_counter(const std::string& name, int64_t value, std::chrono::milliseconds limit) const {
  return wait_for([&](const boost::json::object& c) { return c.at(name).as_int64() == value; }, limit);
}

}  // namespace quillmarsh::testing
