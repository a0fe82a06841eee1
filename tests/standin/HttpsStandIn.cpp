/*
 * Runs a Python HTTPS server as a child process, with a certificate authority and a server
 * certificate made by openssl in a private temporary directory. The test talks to the server
 * through files in that directory. The route table is rewritten as JSON on every change, recorded
 * requests are read back line by line from a log, and the server reports its port through a port
 * file. Port, HostPort and Url mean something only after Start returns true. The destructor stops
 * the child and removes the directory. A free function also finds a loopback port that nothing
 * listens on, for refused-connection tests.
 */
#include "standin/HttpsStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace orvex::test {

namespace {

// Compares header names without regard to case; the cast to unsigned char keeps tolower's argument
// valid for bytes above 127.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Output is discarded, so a failing command shows only its exit status and text on stderr.
bool Run(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  if (rc != 0) std::cerr << "command failed (" << rc << "): " << cmd << "\n";
  return rc == 0;
}

}  // namespace

// The first matching header wins, so later duplicates of the same name are never returned.
std::string TRecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (SameText(k, name)) return v;
  return {};
}

bool TRecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (SameText(k, name)) return true;
  return false;
}

// With exceptions off, a body that is not JSON yields a discarded value instead of throwing.
nlohmann::json TRecordedRequest::Json() const { return nlohmann::json::parse(body, nullptr, false); }

bool THttpsStandIn::MakeCertificates(const std::string& dir) {
  // The directory is wrapped in single quotes so the shell keeps a path with spaces as one
  // argument.
  const std::string d = "'" + dir + "'";
  std::ofstream(dir + "/ext.cnf") << "basicConstraints=CA:FALSE\n"
                                     "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  // Runs in order: a self-signed P-256 CA valid two days, then the server key and signing request,
  // then the CA signs that request with ext.cnf; && stops at the first failing step.
  return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
             " -subj '/CN=Orvex Test CA' -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
             d + "/ca.key -out " + d + "/ca.pem") &&
         Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
             " -keyout " +
             d + "/server.key -out " + d + "/server.csr") &&
         Run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
}

THttpsStandIn::THttpsStandIn() {
  char tmpl[] = "/tmp/orvex_https_XXXXXX";
  // When mkdtemp fails, FDir stays empty, the paths below become root-level names, and Start
  // refuses to run.
  if (mkdtemp(tmpl) != nullptr) FDir = tmpl;
  FCaFile = FDir + "/ca.pem";
  FTablePath = FDir + "/table.json";
  FLogPath = FDir + "/requests.log";
  FTable = {{"routes", nlohmann::json::object()}};
}

THttpsStandIn::~THttpsStandIn() {
  // The child is stopped before its files are deleted; the error_code overload keeps the
  // destructor from throwing.
  Stop();
  if (!FDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
}

bool THttpsStandIn::Start() {
  // The table and an empty log must exist before the child starts, since it is given their paths.
  if (FDir.empty() || !MakeCertificates(FDir)) return false;
  WriteTable();
  std::ofstream(FLogPath, std::ios::trunc).close();
  const std::string portFile = FDir + "/port";
  const std::string script = std::string(ORVEX_SOURCE_DIR) + "/tests/support/https_standin.py";
  std::string cert = FDir + "/server.pem", key = FDir + "/server.key";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child looks python3 up on PATH; _exit(127) leaves a failed exec without running the
    // parent's exit handlers or destructors.
    execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--table",
           FTablePath.c_str(), "--log", FLogPath.c_str(), "--port-file", portFile.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  FPid = pid;
  // Generous: a loaded machine starting many tests at once (sanitizer builds on two cores) can take
  // several seconds for each interpreter's start.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(portFile);
    // A missing or half-written port file reads as failure or 0, so the loop retries every 20 ms
    // until a positive port appears.
    if (in >> FPort && FPort > 0) return true;
    int status = 0;
    // WNOHANG reaps a child that has already exited, ending the wait early instead of running to
    // the deadline.
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      std::cerr << "HTTPS stand-in ended at start\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cerr << "HTTPS stand-in did not start\n";
  // Kills and reaps the child that never reported a port.
  Stop();
  return false;
}

void THttpsStandIn::Stop() {
  if (FPid > 0) {
    // SIGTERM, then a blocking waitpid so no zombie remains; resetting FPid makes later calls do
    // nothing.
    kill(FPid, SIGTERM);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
  }
}

void THttpsStandIn::WriteTable() {
  // Writing a temporary file and renaming it over the table means the server never reads a
  // half-written table.
  const std::string tmp = FTablePath + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << FTable.dump();
  std::filesystem::rename(tmp, FTablePath);
}

void THttpsStandIn::SetRoute(const std::string& key, const nlohmann::json& reply) {
  // Setting an existing key replaces its reply.
  FTable["routes"][key] = reply;
  WriteTable();
}

void THttpsStandIn::SetDefault(const nlohmann::json& reply) {
  FTable["default"] = reply;
  WriteTable();
}

void THttpsStandIn::ClearRoutes() {
  // Rebuilding the whole table drops the default as well as every route.
  FTable = {{"routes", nlohmann::json::object()}};
  WriteTable();
}

std::vector<TRecordedRequest> THttpsStandIn::Requests() const {
  std::vector<TRecordedRequest> out;
  std::ifstream in(FLogPath);
  std::string line;
  while (std::getline(in, line)) {
    // Each log line is one JSON object; a line that does not parse is skipped rather than failing
    // the read.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    TRecordedRequest r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.body = j.value("body", "");
    // Headers are stored as [name, value] pairs and kept in logged order.
    for (const auto& h : j["headers"])
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

void THttpsStandIn::ClearRequests() { std::ofstream(FLogPath, std::ios::trunc).close(); }

// Binding to port 0 makes the kernel pick a free port, which getsockname reports; any failure
// returns 0.
int UnusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);  // bound but never listening: a connect is refused until someone else takes the port
  return port;
}

}  // namespace orvex::test
