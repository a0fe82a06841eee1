/*
 * Wraps one kit virtual server. The constructor starts the server and keeps its ID or throws, and
 * the destructor stops it only if it started. A new channel gets its name and password staged on
 * the kit's channel 0 and is then flushed under FChannelCS. The permanence variants flag the
 * channel once it exists. The codec and server-variable setters each set values and then flush
 * them to the kit.
 */
#include "host/ts3virtualserver.h"

#include <stdexcept>

#include "foundation/FrennUtils.h"
#include "voicekit/voicekit.h"

namespace orvex {

std::string TS3ErrorText(unsigned errorCode) {
  char* text = nullptr;
  std::string result;
  // A failed lookup or a null text gives an empty result, and the kit's buffer is freed whenever
  // one was returned.
  if (ts3server_getGlobalErrorMessage(errorCode, &text) == 0 && text != nullptr) result = text;
  if (text != nullptr) ts3server_freeMemory(text);
  return result;
}

TTS3VirtualServer::TTS3VirtualServer(unsigned serverPort, const std::string& serverIp,
                                     const std::string& serverName, int maxClients,
                                     const std::string& keyPair)
    : FServerPort(serverPort),
      FServerName(serverName),
      FServerIP(serverIp.size() < 7 ? "0.0.0.0" : serverIp),
      FMaxClients(maxClients) {
  std::uint64_t id = 0;
  const unsigned error =
      ts3server_createVirtualServer(FServerPort, FServerIP.c_str(), FServerName.c_str(), keyPair.c_str(),
                                    static_cast<unsigned>(maxClients < 0 ? 0 : maxClients), &id);
  if (error == 0) {
    serverCreated = true;
    FServerID = id;
    return;
  }
  // A server that did not start is always an error, also when the kit has no text for it.
  std::string text = TS3ErrorText(error);
  if (text.empty()) text = "unknown error";
  throw std::runtime_error(
      Format("Error creating virtual server: %s (#%d)", text.c_str(), static_cast<int>(error)));
}

TTS3VirtualServer::~TTS3VirtualServer() {
  if (serverCreated) Stop();
}

void TTS3VirtualServer::Stop() {
  // When the kit fails to stop the server, the ID and serverCreated are left as they were.
  if (ts3server_stopVirtualServer(FServerID) == 0) {
    FServerID = 0;
    serverCreated = false;
  }
}

bool TTS3VirtualServer::CreateChannel(std::uint64_t parentChannelID, std::uint64_t& newChannelID,
                                      const std::string& name, const std::string& password) {
  // Channel 0 is a single shared staging area, so two threads staging at once could mix one
  // channel's name with another's password.
  std::lock_guard lock(FChannelCS);
  ts3server_setChannelVariableAsString(FServerID, 0, CHANNEL_NAME, name.c_str());
  ts3server_setChannelVariableAsString(FServerID, 0, CHANNEL_PASSWORD, password.c_str());
  std::uint64_t id = 0;
  // On failure newChannelID keeps the caller's value.
  if (ts3server_flushChannelCreation(FServerID, parentChannelID, &id) != 0) return false;
  newChannelID = id;
  return true;
}

bool TTS3VirtualServer::FlagChannel(std::uint64_t channelId, int property) {
  ts3server_setChannelVariableAsInt(FServerID, channelId, static_cast<ChannelProperties>(property), 1);
  return ts3server_flushChannelVariable(FServerID, channelId) == 0;
}

bool TTS3VirtualServer::CreateSemiPermanentChannel(std::uint64_t parentChannelID, std::uint64_t& newChannelID,
                                                   const std::string& name, const std::string& password) {
  if (!CreateChannel(parentChannelID, newChannelID, name, password)) return false;
  // The result of the flagging is not checked, so true means only that the channel was created.
  FlagChannel(newChannelID, CHANNEL_FLAG_SEMI_PERMANENT);
  return true;
}

bool TTS3VirtualServer::CreatePermanentChannel(std::uint64_t parentChannelID, std::uint64_t& newChannelID,
                                               const std::string& name, const std::string& password) {
  if (!CreateChannel(parentChannelID, newChannelID, name, password)) return false;
  FlagChannel(newChannelID, CHANNEL_FLAG_PERMANENT);
  return true;
}

bool TTS3VirtualServer::DeleteChannel(std::uint64_t channelId, bool force) {
  return ts3server_channelDelete(FServerID, channelId, force ? 1 : 0) == 0;
}

bool TTS3VirtualServer::SetChannelCodec(std::uint64_t channelId, std::uint8_t codec, int quality) {
  // Out-of-range values are clamped before they reach the kit; for example, quality 15 becomes 10,
  // quality -3 becomes 0 and codec 5 becomes 2.
  if (quality < 0) quality = 0;
  if (quality > 10) quality = 10;
  if (codec > 2) codec = 2;
  ts3server_setChannelVariableAsInt(FServerID, channelId, CHANNEL_CODEC, codec);
  ts3server_setChannelVariableAsInt(FServerID, channelId, CHANNEL_CODEC_QUALITY, quality);
  return ts3server_flushChannelVariable(FServerID, channelId) == 0;
}

void TTS3VirtualServer::SetWelcomeMessage(const std::string& value) {
  // The value is kept even when the kit rejects it, and it is flushed only when the kit accepted
  // it.
  FWelcomeMessage = value;
  if (ts3server_setVirtualServerVariableAsString(FServerID, VIRTUALSERVER_WELCOMEMESSAGE, value.c_str()) == 0)
    ts3server_flushVirtualServerVariable(FServerID);
}

void TTS3VirtualServer::SetPassword(const std::string& value) {
  FPassword = value;
  if (ts3server_setVirtualServerVariableAsString(FServerID, VIRTUALSERVER_PASSWORD, value.c_str()) == 0)
    ts3server_flushVirtualServerVariable(FServerID);
}

}  // namespace orvex
