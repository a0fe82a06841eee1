/* The voice chat server kit as orvexserver calls it: the declarations of the functions, property
 * numbers, log levels and the callback record that the program uses, and nothing more.
 *
 * The library behind these declarations is loaded at process start as libts3server_linux_amd64.so from
 * the executable's folder. The project builds a stand-in of its own (voicekit/voicekit.cpp) that binds the
 * voice port and keeps servers and channels, but carries no voice; an operator who holds the real kit
 * puts its library in the stand-in's place (see README).
 *
 * Conventions: every function answers 0 on success and an error code otherwise
 * (ts3server_getGlobalErrorMessage gives its text). Texts are zero-ended 8-bit strings. Every text and
 * array the library hands out is released with ts3server_freeMemory. */
#ifndef ORVEX_VOICEKIT_H
#define ORVEX_VOICEKIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VOICEKIT_EXPORT __attribute__((visibility("default")))
#else
#define VOICEKIT_EXPORT
#endif

/* Channel properties the program sets. */
enum ChannelProperties {
  CHANNEL_NAME = 0,
  CHANNEL_PASSWORD = 3,
  CHANNEL_CODEC = 4,
  CHANNEL_CODEC_QUALITY = 5,
  CHANNEL_FLAG_PERMANENT = 9,
  CHANNEL_FLAG_SEMI_PERMANENT = 10
};

/* Virtual server properties the program sets. */
enum VirtualServerProperties { VIRTUALSERVER_WELCOMEMESSAGE = 2, VIRTUALSERVER_PASSWORD = 6 };

enum LogLevel {
  LogLevel_CRITICAL = 0,
  LogLevel_ERROR = 1,
  LogLevel_WARNING = 2,
  LogLevel_DEBUG = 3,
  LogLevel_INFO = 4,
  LogLevel_DEVEL = 5
};

/* Log types (bits): 4 sends every log line of the library to onUserLoggingMessageEvent. */
enum LogTypes { LogType_USERLOGGING = 4 };

/* A callback slot of the kit's record that the program leaves empty. The kit calls each with its own
 * arguments; the program never sets one, so only the slot's size matters here. */
typedef void (*VoiceKitCallback)(void);

/* The callback record, passed by address to ts3server_initServerLib; the caller keeps it alive until
 * ts3server_destroyServerLib has returned. The kit reads the whole record, so it has the kit's layout:
 * one function pointer per event in the kit's order, the log line callback in the twelfth slot. Later kit
 * versions append further slots (a file-transfer event, permission callbacks, password and file-path
 * checks), and the reserve makes room for them and more: the record is zero-initialised before use, so
 * every slot but the logging one reads as empty to any kit version. The logging callback may run on any
 * thread of the library. */
struct ServerLibFunctions {
  VoiceKitCallback onVoiceDataEvent;
  VoiceKitCallback onClientStartTalkingEvent;
  VoiceKitCallback onClientStopTalkingEvent;
  VoiceKitCallback onClientConnected;
  VoiceKitCallback onClientDisconnected;
  VoiceKitCallback onClientMoved;
  VoiceKitCallback onChannelCreated;
  VoiceKitCallback onChannelEdited;
  VoiceKitCallback onChannelDeleted;
  VoiceKitCallback onServerTextMessageEvent;
  VoiceKitCallback onChannelTextMessageEvent;
  void (*onUserLoggingMessageEvent)(const char* logMessage, int logLevel, const char* logChannel,
                                    uint64_t logID, const char* logTime, const char* completeLogString);
  VoiceKitCallback onAccountingErrorEvent;
  VoiceKitCallback onCustomPacketEncryptEvent;
  VoiceKitCallback onCustomPacketDecryptEvent;
  VoiceKitCallback reserved[49]; /* later slots and room beyond them: always empty */
};

#ifdef __cplusplus
#define VOICEKIT_STATIC_ASSERT static_assert
#else
#define VOICEKIT_STATIC_ASSERT _Static_assert
#endif
VOICEKIT_STATIC_ASSERT(offsetof(struct ServerLibFunctions, onUserLoggingMessageEvent) == 11 * sizeof(void*),
                       "the kit reads its logging callback from the twelfth slot");
VOICEKIT_STATIC_ASSERT(sizeof(struct ServerLibFunctions) >= 64 * sizeof(void*),
                       "the kit's record has at least 64 slots");

VOICEKIT_EXPORT unsigned int ts3server_initServerLib(const struct ServerLibFunctions* functionPointers,
                                                     int usedLogTypes, const char* logFileFolder);
VOICEKIT_EXPORT unsigned int ts3server_destroyServerLib(void);
VOICEKIT_EXPORT unsigned int ts3server_getServerLibVersion(char** result);
VOICEKIT_EXPORT unsigned int ts3server_getGlobalErrorMessage(unsigned int errorCode, char** error);
VOICEKIT_EXPORT unsigned int ts3server_freeMemory(void* pointer);
VOICEKIT_EXPORT unsigned int ts3server_setLogVerbosity(enum LogLevel logVerbosity);

/* keyPair: the text of ts3server_getVirtualServerKeyPair from an earlier run, or "" for a new one. */
VOICEKIT_EXPORT unsigned int ts3server_createVirtualServer(unsigned int serverPort, const char* serverIp,
                                                           const char* serverName, const char* serverKeyPair,
                                                           unsigned int serverMaxClients, uint64_t* result);
VOICEKIT_EXPORT unsigned int ts3server_stopVirtualServer(uint64_t serverID);
VOICEKIT_EXPORT unsigned int ts3server_getVirtualServerKeyPair(uint64_t serverID, char** result);
/* The IDs of the running virtual servers, ended by 0. */
VOICEKIT_EXPORT unsigned int ts3server_getVirtualServerList(uint64_t** result);
VOICEKIT_EXPORT unsigned int ts3server_setVirtualServerVariableAsString(uint64_t serverID,
                                                                        enum VirtualServerProperties flag,
                                                                        const char* value);
VOICEKIT_EXPORT unsigned int ts3server_flushVirtualServerVariable(uint64_t serverID);

/* Channel 0 is the channel being prepared: set its variables, then ts3server_flushChannelCreation. */
VOICEKIT_EXPORT unsigned int ts3server_setChannelVariableAsInt(uint64_t serverID, uint64_t channelID,
                                                               enum ChannelProperties flag, int value);
VOICEKIT_EXPORT unsigned int ts3server_setChannelVariableAsString(uint64_t serverID, uint64_t channelID,
                                                                  enum ChannelProperties flag,
                                                                  const char* value);
VOICEKIT_EXPORT unsigned int ts3server_flushChannelVariable(uint64_t serverID, uint64_t channelID);
VOICEKIT_EXPORT unsigned int ts3server_flushChannelCreation(uint64_t serverID, uint64_t channelParentID,
                                                            uint64_t* result);
VOICEKIT_EXPORT unsigned int ts3server_channelDelete(uint64_t serverID, uint64_t channelID, int force);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_VOICEKIT_H */
