#pragma once

// The bodies of the `Tesora` methods that set up, connect and take down the object's client.
// Each runs with the interpreter lock held from entry to return, `connect` and
// `get_market_last_trade_date` included while they wait for the quote service: the replies are
// read by engine threads, which never take the lock. A failed request raises RuntimeError
// carrying the error document's JSON.

#include <cstdint>
#include <string>
#include <utility>

#include "pymodule_data/tesora_object.h"

namespace pymodule_data::lifecycle {

int init(TesoraObject& self);
int shutdown(TesoraObject& self);
int loadConfig(TesoraObject& self, const std::string& path, const std::string& name);
std::pair<int, std::string> connect(TesoraObject& self);
bool isConnected(TesoraObject& self);
void setConfigAddr(TesoraObject& self, const std::string& address);
std::string getConfigAddr(TesoraObject& self);
std::string getPeerAddr(TesoraObject& self);
int64_t getMarketLastTradeDate(TesoraObject& self, const std::string& market);
std::string getDataDir(TesoraObject& self);

}  // namespace pymodule_data::lifecycle
