#include "pymodule_data/tesora_formulas.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <thread>
#include <tuple>
#include <utility>

#include "client/async_caller.h"
#include "client/document_argument.h"
#include "pyboundary/delivery.h"
#include "pyboundary/owned_reference.h"

namespace pymodule_data::formulas {

namespace {

namespace stub = se::stub;

// Requested compression of a formula subscription's replies: zlib, and the service switches its
// own sending on the connection to it.
constexpr char kFormulaCompression = 2;

py::bytes bytesOf(const bson::BSONObj& doc) {
  return py::bytes(doc.objdata(), static_cast<std::size_t>(doc.objsize()));
}

template <typename Stub, typename... Args>
py::bytes resultBytes(TesoraObject& self, Stub method, const Args&... args) {
  se::Tesora& client = *self.client;
  return bytesOf(std::get<0>(se::syncCall(method, client, client.session(), args...)));
}

// The script's callback for one formula subscription, null for None. Chunks complete on engine
// threads, which never take the interpreter lock: each goes to the job-progress thread, and so does
// the callback's last reference when the pending request drops this.
class FormulaChunks {
 public:
  FormulaChunks(boost::shared_ptr<pyboundary::OwnedReference> callable,
                boost::weak_ptr<se::Tesora> client)
      : callable_(std::move(callable)),
        client_(std::move(client)),
        caller_(std::this_thread::get_id()) {}
  ~FormulaChunks() {
    if (!callable_) return;
    if (auto client = client_.lock()) client->postToJobThread([callable = std::move(callable_)] {});
  }
  FormulaChunks(const FormulaChunks&) = delete;
  FormulaChunks& operator=(const FormulaChunks&) = delete;

  void chunk(const bson::BSONObj& result, const bson::BSONObj& error) {
    if (error.objsize() > 5) {
      pyboundary::logPushError("Tesora::subscribeFormula", "request failed",
                               error.jsonString().c_str());
    }
    // None asks for no calls; any other callable that fails is the script's error to hear of.
    if (!callable_) return;
    auto deliver = [callable = callable_, result = result.getOwned()] {
      pyboundary::deliverToPython("Tesora::subscribeFormula", *callable, [&](py::handle call) {
        pyboundary::callInPython(call, pyboundary::ourConversion([&] { return bytesOf(result); }));
      });
    };
    // Completed on the calling thread (no session): that thread holds the lock already.
    if (std::this_thread::get_id() == caller_) return deliver();
    if (auto client = client_.lock()) client->postToJobThread(std::move(deliver));
  }

 private:
  boost::shared_ptr<pyboundary::OwnedReference> callable_;
  boost::weak_ptr<se::Tesora> client_;
  std::thread::id caller_;
};

}  // namespace

py::bytes bindViewFormula(TesoraObject& self, const std::string& viewID,
                          const std::string& formulaID) {
  return resultBytes(self, stub::bindViewFormula, viewID, formulaID);
}

py::bytes callFormula(TesoraObject& self, const std::string& formulaID, const std::string& type,
                      const std::string& datas) {
  return resultBytes(self, stub::callFormula, formulaID, type, se::wholeDocumentOf(datas));
}

py::bytes commonControl(TesoraObject& self, const std::string& cmd, const std::string& data) {
  return resultBytes(self, stub::commonControl, cmd, se::wholeDocumentOf(data));
}

py::bytes createView(TesoraObject& self, const std::string& viewID, const std::string& param) {
  return resultBytes(self, stub::createView, viewID, se::wholeDocumentOf(param));
}

py::bytes destoryView(TesoraObject& self, const std::string& viewID) {
  return resultBytes(self, stub::destoryView, viewID);
}

void subscribeFormula(TesoraObject& self, const std::string& formulaID, const std::string& datas,
                      const CallbackArgument& callback) {
  const bson::BSONObj document = se::wholeDocumentOf(datas);
  se::Tesora& client = *self.client;
  boost::shared_ptr<pyboundary::OwnedReference> callable;
  if (!callback.callable.is_none()) {
    callable = boost::make_shared<pyboundary::OwnedReference>(callback.callable, self.held);
  }
  auto chunks = boost::make_shared<FormulaChunks>(std::move(callable),
                                                  boost::weak_ptr<se::Tesora>(self.client));
  (client.*stub::subscribeFormula)(
      formulaID, document,
      [chunks](const bson::BSONObj& result, const bson::BSONObj& error) {
        chunks->chunk(result, error);
      },
      client.session(), kFormulaCompression, 0);
}

}  // namespace pymodule_data::formulas
