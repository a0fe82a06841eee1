#pragma once
// One virtual voice server of the voice kit on a UDP port, and the channels the relay makes on it.
//
// Threads: created and destroyed on the host's loading thread (TTS3Server::CreateVirtualServer, host
// unload). The channel operations are called from the relay and client threads of every game server
// that uses this voice server, often while the caller holds its client list lock; they only call the
// kit, whose logging callback never takes a game-server lock. Channel creation prepares the kit's
// channel 0 and flushes it, so creations are serialised by FChannelCS, a leaf lock (nothing else is
// taken while it is held, apart from the kit's own lock and, through the logging callback, the
// logger's queue).

#include <cstdint>
#include <mutex>
#include <string>

namespace orvex {

class TTS3VirtualServer {
 public:
  // Starts a virtual server on serverIp:serverPort ("0.0.0.0" when the address is shorter than 7
  // characters) with the given key pair ("" makes the kit generate one). Throws std::runtime_error
  // "Error creating virtual server: %s (#%d)" when the kit refuses.
  TTS3VirtualServer(unsigned serverPort, const std::string& serverIp, const std::string& serverName,
                    int maxClients, const std::string& keyPair);
  // Stops the virtual server when it runs.
  ~TTS3VirtualServer();
  TTS3VirtualServer(const TTS3VirtualServer&) = delete;
  TTS3VirtualServer& operator=(const TTS3VirtualServer&) = delete;

  // Stops the virtual server; on success ServerID becomes 0 and ServerCreated false.
  void Stop();

  // Creates a channel under parentChannelID with a name and a password; true with its ID in
  // newChannelID. Any thread.
  bool CreateChannel(std::uint64_t parentChannelID, std::uint64_t& newChannelID, const std::string& name,
                     const std::string& password);
  // CreateChannel, then the channel is flagged semi-permanent (or permanent). Any thread.
  bool CreateSemiPermanentChannel(std::uint64_t parentChannelID, std::uint64_t& newChannelID,
                                  const std::string& name, const std::string& password);
  bool CreatePermanentChannel(std::uint64_t parentChannelID, std::uint64_t& newChannelID,
                              const std::string& name, const std::string& password);
  // Deletes a channel; force also when voice clients are in it. Any thread.
  bool DeleteChannel(std::uint64_t channelId, bool force);
  // Sets a channel's codec (above 2 becomes 2) and quality (clamped to 0..10). Any thread.
  bool SetChannelCodec(std::uint64_t channelId, std::uint8_t codec, int quality);

  // Loading thread.
  void SetWelcomeMessage(const std::string& value);
  void SetPassword(const std::string& value);

  bool ServerCreated() const { return serverCreated; }
  std::uint64_t ServerID() const { return FServerID; }
  unsigned ServerPort() const { return FServerPort; }
  const std::string& ServerName() const { return FServerName; }
  const std::string& ServerIP() const { return FServerIP; }
  const std::string& WelcomeMessage() const { return FWelcomeMessage; }
  const std::string& Password() const { return FPassword; }
  int MaxClients() const { return FMaxClients; }
  unsigned ServerIndex() const { return FServerIndex; }
  void SetServerIndex(unsigned value) { FServerIndex = value; }

 private:
  bool FlagChannel(std::uint64_t channelId, int property);

  bool serverCreated = false;
  std::uint64_t FServerID = 0;
  std::string FWelcomeMessage;
  unsigned FServerPort = 0;
  std::string FServerName;
  std::string FServerIP;
  std::string FPassword;
  int FMaxClients = 0;
  unsigned FServerIndex = 0;
  std::mutex FChannelCS;  // serialises the preparation and flush of a new channel (a leaf lock)
};

// The text the kit gives for an error code; empty when it has none. Thread safe.
std::string TS3ErrorText(unsigned errorCode);

}  // namespace orvex
