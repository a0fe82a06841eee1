#include "app/components.h"

#include "host/ipxgameserver.h"
#include "host/orvexservers.h"
#include "manager/consoleclient.h"
#include "rott/rottipx.h"

namespace orvex {

void RegisterGameServerKinds() { RegisterIPXGameServerFactory(kRottGameServerType, CreateRottGameServer); }

void RunServerManager(TOrvexServers& servers) {
  TOrvexConsoleClient client(servers);
  // A log folder given on the command line is where this host's (and a daemon's started alike) log goes.
  if (!TOrvexServersOptions::FromProcess().logPath.empty()) client.SetCommandLineLogPath(servers.LogPath());
  client.Start();
}

}  // namespace orvex
