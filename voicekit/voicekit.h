/* The voice chat server kit as orvexserver calls it: the declarations of the functions, property
 * numbers, log levels and the callback record that the program uses, and nothing more.
 *
 * The library behind these declarations is loaded at process start as libts3server_linux_amd64.so from
 * the executable's folder. The project builds a stand-in of its own (voicekit/voicekit.c) that binds the
 * voice port and keeps servers and channels, but carries no voice; an operator who holds the real kit
 * puts its library in the stand-in's place (see README).
 *
 * Conventions: every function answers 0 on success and an error code otherwise
 * (ts3server_getGlobalErrorMessage gives its text). Texts are zero-ended 8-bit strings. Every text and
 * array the library hands out is released with ts3server_freeMemory. */
#ifndef ORVEX_VOICEKIT_H
#define ORVEX_VOICEKIT_H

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

/* The callback record, passed by address to ts3server_initServerLib; the caller keeps it alive until
 * ts3server_destroyServerLib has returned. The logging callback may run on any thread of the library. */
struct ServerLibFunctions {
  void (*onUserLoggingMessageEvent)(const char* logMessage, int logLevel, const char* logChannel,
                                    uint64_t logID, const char* logTime, const char* completeLogString);
};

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
