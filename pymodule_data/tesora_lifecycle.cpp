/*
 * Forwards each lifecycle method of `Tesora` to the object's client and returns its result
 * unchanged; only shutdown first checks where the object was made.
 */
#include "pymodule_data/tesora_lifecycle.h"

namespace pymodule_data::lifecycle {

int init(TesoraObject& self) { return self.client->init(); }

int shutdown(TesoraObject& self) {
  // In a forked child the connection is the parent's: there is nothing of this process to end.
  return self.made.here() ? self.client->shutdown() : 0;
}

int loadConfig(TesoraObject& self, const std::string& path, const std::string& name) {
  return self.client->load_config(path, name);
}

// The client's code and reason pass through as one pair, e.g. (0, "success").
std::pair<int, std::string> connect(TesoraObject& self) { return self.client->connect(); }

bool isConnected(TesoraObject& self) { return self.client->is_connected(); }

void setConfigAddr(TesoraObject& self, const std::string& address) {
  self.client->set_config_addr(address);
}

std::string getConfigAddr(TesoraObject& self) { return self.client->get_config_addr(); }

std::string getPeerAddr(TesoraObject& self) { return self.client->get_peer_addr(); }

// The market code goes to the client as given.
int64_t getMarketLastTradeDate(TesoraObject& self, const std::string& market) {
  return self.client->get_market_last_trade_date(market);
}

std::string getDataDir(TesoraObject& self) { return self.client->get_data_dir(); }

}  // namespace pymodule_data::lifecycle
