// nimbra-local: one loopback server playing the Nimbra services.
//
//   nimbra-local serve --data-dir DIR [--listen HOST:PORT] [--durability full|group|none]
//                      [--write-profile NAME] [--region R] [--keep-alive-idle SECONDS]
//                      [--blobs files|s3://BUCKET?endpoint=URL&region=R]
//                      [--records postgresql://HOST:PORT/DBNAME?...]
//   nimbra-local check --data-dir DIR [--repair]
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "common/ini.hpp"
#include "common/private_file.hpp"
#include "nimbra_local/check.hpp"
#include "nimbra_local/postgres_database.hpp"
#include "nimbra_local/server.hpp"
#include "vireo/session.hpp"

namespace {

// HOST:PORT with a numeric port in 0..65535; the usage error otherwise.
std::optional<std::pair<std::string, int>> parse_listen(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size() ||
      listen.size() - colon - 1 > 5)
    return std::nullopt;
  const std::string digits = listen.substr(colon + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  int port = std::stoi(digits);
  if (port > 65535) return std::nullopt;
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair{host, port};
}

// Adds (or replaces) profile NAME for this server in the Nimbra config and credentials files.
void write_profile(const std::string& name, const nimbra_local::Server& server) {
  auto update = [](const std::string& path, const std::string& section,
                   const std::vector<std::pair<std::string, std::string>>& values) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto ini = veldra::IniConfig::read_file(path).value_or(veldra::IniConfig{});
    ini.add_section(section);
    for (const auto& [key, value] : values) ini.set(section, key, value);
    veldra::write_private_file(path, ini.to_string());
  };
  const std::string endpoint =
      "http://" + server.options().host + ":" + std::to_string(server.port());
  update(vireo::config_file_path(), name == "default" ? "default" : "profile " + name,
         {{"region", server.options().region}, {"endpoint_url", endpoint}});
  update(vireo::credentials_file_path(), name,
         {{"nimbra_access_key_id", server.admin().access_key_id},
          {"nimbra_secret_access_key", server.admin().secret_access_key}});
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("nimbra-local: the Nimbra services on loopback, persisting to a data directory.",
               "nimbra-local");
  app.require_subcommand(1);
  auto* serve = app.add_subcommand("serve", "Serve until SIGTERM or SIGINT.");
  nimbra_local::ServerOptions options;
  std::string listen = "127.0.0.1:0", profile, durability = "group";
  serve->add_option("--data-dir", options.data_dir, "Where objects and state are kept.")
      ->required();
  serve->add_option("--listen", listen, "HOST:PORT to listen on (port 0: a free one).");
  serve->add_option("--write-profile", profile,
                    "Add a Nimbra profile of this name for the administrator.");
  serve->add_option("--region", options.region, "The region the server answers for.");
  serve
      ->add_option(
          "--durability", durability,
          "When a write is answered: full (after its own sync), group (after a sync "
          "shared with concurrent writes), none (never synced; benchmarks and tests only).")
      ->check(CLI::IsMember({"full", "group", "none"}));
  serve
      ->add_option("--blobs", options.blobs,
                   "Where object bytes go: files (in the data directory, the default) or "
                   "s3://BUCKET?endpoint=URL&region=REGION[&prefix=P][&credentials=FILE] "
                   "(credentials from that 0600 file or AWS_ACCESS_KEY_ID and "
                   "AWS_SECRET_ACCESS_KEY, never from the command line).")
      ->check([](const std::string& blobs) {
        try {
          nimbra_local::check_blob_location(blobs);
          return std::string();
        } catch (const std::invalid_argument& error) {
          return std::string(error.what());
        }
      });
  serve->add_option(
      "--records", options.records,
      "Keep every record and the object index in this PostgreSQL database (a libpq URI, "
      "postgresql://HOST:PORT/DBNAME?..., without a password: PGPASSWORD or PGPASSFILE give it), "
      "shared with other servers, instead of the SQLite file in the data directory.");
  double keep_alive_idle = 2;
  serve
      ->add_option("--keep-alive-idle", keep_alive_idle,
                   "Seconds an idle keep-alive connection waits for its next request.")
      ->check(CLI::Range(0.001, 3600.0));
  auto* check = app.add_subcommand(
      "check",
      "Read every stored object and verify it against the index; status 1 when anything is wrong.");
  nimbra_local::CheckOptions check_options;
  check->add_option("--data-dir", check_options.data_dir, "The data directory of a server.")
      ->required();
  check->add_flag("--repair", check_options.repair,
                  "Move bad objects and unknown files into nimbra-local/quarantine and out of "
                  "the index (the server must be stopped).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help is not an error; every usage error is status 2.
    return app.exit(error) == 0 ? 0 : 2;
  }
  if (check->parsed()) return nimbra_local::run_check(check_options, std::cout, std::cerr);
  options.keep_alive_idle =
      std::chrono::milliseconds(static_cast<long long>(keep_alive_idle * 1000));

  auto address = parse_listen(listen);
  if (!address) {
    std::cerr << "nimbra-local: --listen takes HOST:PORT with a port from 0 to 65535, not '"
              << listen << "'\n";
    return 2;
  }
  options.host = address->first;
  options.port = address->second;
  options.durability = *nimbra_local::parse_durability(durability);
  if (!options.records.empty()) {
    if (!options.records.starts_with("postgresql://") &&
        !options.records.starts_with("postgres://")) {
      std::cerr << "nimbra-local: --records takes a postgresql:// URI\n";
      return 2;
    }
    try {
      nimbra_local::describe_postgres_uri(options.records);
    } catch (const std::invalid_argument& error) {
      std::cerr << "nimbra-local: " << error.what() << "\n";
      return 2;
    }
  }
  if (options.host != "127.0.0.1" && options.host != "localhost" && options.host != "::1") {
    std::cerr << "nimbra-local listens on loopback addresses only\n";
    return 2;
  }

  // Signals go to one waiting thread that stops the server; requests in flight finish.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write beyond a file-size limit fails like a full disk instead of killing the server.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection and every object being read holds descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Body buffers of 1 MiB go back to the system when freed instead of staying in per-thread
  // arenas (glibc would otherwise raise its mapping threshold past them).
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  ::umask(077);

  try {
    // Held while serving, so that no repair (check --repair) runs beside the server.
    const auto state_lock = nimbra_local::lock_state_directory(
        nimbra_local::open_state_directory(options.data_dir), false);
    if (!state_lock) {
      std::cerr << "nimbra-local: a repair (nimbra-local check --repair) is working on "
                << options.data_dir.string() << "; start the server when it has finished"
                << std::endl;
      return 1;
    }
    nimbra_local::Server server(options);
    int port = server.bind();
    if (!profile.empty()) write_profile(profile, server);
    std::cout << "nimbra-local listening on http://" << options.host << ":" << port << std::endl;
    if (!options.records.empty())
      std::cerr << "nimbra-local: records in "
                << nimbra_local::describe_postgres_uri(options.records) << std::endl;
    if (options.durability == nimbra_local::Durability::NONE)
      std::cerr << "nimbra-local: durability none: writes are answered without syncing and may "
                   "be lost on a crash (benchmarks and tests only)"
                << std::endl;
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
      int received = 0;
      sigwait(&signals, &received);
      // A stop that arrives before the server has begun to listen does nothing, so it is
      // repeated until serving has ended.
      while (!finished) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    server.run();
    finished = true;
    // The server stopped by itself: wake the waiter so it can end.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  } catch (const std::exception& error) {
    std::cerr << "nimbra-local: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
