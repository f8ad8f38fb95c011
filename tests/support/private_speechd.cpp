/*
 * Runs a private speech-dispatcher on configuration written to a temporary folder and lets a test
 * check what it was asked to say. The generic module appends each utterance to the file "spoken",
 * which heard() polls and transcript() quotes beside the logs. start() hands the object out only
 * once the process runs and its socket exists, so a client can connect straight away.
 */
#include "tests/support/private_speechd.hpp"

#include <filesystem>

namespace talvo::test {

namespace fs = std::filesystem;

Result<std::unique_ptr<PrivateSpeechd>> PrivateSpeechd::start() {
  for (const char* program : {"/usr/bin/spd-say", "/usr/bin/speech-dispatcher"})
    if (!fs::exists(program))
      return std::unexpected(std::string(program) + " is missing: scripts/deps --test installs it");
  std::unique_ptr<PrivateSpeechd> d(new PrivateSpeechd);
  const fs::path& h = d->dir_.path();
  for (const char* sub : {"home", "run", "conf/modules", "log"})
    fs::create_directories(h / sub);
  fs::permissions(h, fs::perms::owner_all);
  fs::permissions(h / "run", fs::perms::owner_all);
  // The module hands its line to /bin/sh: the text is quoted by the dispatcher itself.
  if (!write_text(h / "home/.libao", "default_driver=null\n") ||
      !write_text(h / "conf/speechd.conf", "AudioOutputMethod \"libao\"\n"
                                           "AddModule \"generic\" \"sd_generic\" \"generic.conf\"\n"
                                           "DefaultModule \"generic\"\n") ||
      !write_text(h / "conf/modules/generic.conf",
                  "GenericExecuteSynth \"printf '%s|%s|%s\\\\n' '$LANGUAGE' '$RATE' '$DATA' >> " +
                      (h / "spoken").string() + "\"\nAddVoice \"en\" \"MALE1\" \"x\"\n"))
    return std::unexpected("cannot write the dispatcher's configuration in " + h.string());
  const fs::path socket = h / "speechd.sock";
  auto child = Child::start(
      {.argv = {"/usr/bin/speech-dispatcher", "-s", "-t", "0", "-C", (h / "conf").string(), "-S",
                socket.string(), "-L", (h / "log").string(), "-P", (h / "speechd.pid").string()},
       .env = std::vector<std::string>{"HOME=" + (h / "home").string(),
                                       "XDG_RUNTIME_DIR=" + (h / "run").string(),
                                       "PATH=/usr/bin:/bin"},
       .out = h / "log/stdout",
       .err = h / "log/stderr"});
  if (!child) return std::unexpected(child.error());
  // From here on the object owns the process, also on the error return below. dispatcher_ is
  // declared after dir_ and is therefore destroyed before the folder it works in.
  d->dispatcher_ = std::make_unique<Child>(std::move(*child));
  // The wait also ends when the process dies, so a rejected configuration does not cost the full
  // 20 s. The check after it tells success from an early exit or a time-out.
  wait_until([&] { return fs::exists(socket) || !d->dispatcher_->running(); }, 20s);
  if (!d->dispatcher_->running() || !fs::exists(socket))
    return std::unexpected("speech-dispatcher did not come up: " + d->transcript());
  return d;
}

std::string PrivateSpeechd::address() const {
  return "unix_socket:" + (dir_.path() / "speechd.sock").string();
}

bool PrivateSpeechd::heard(std::string_view line, std::chrono::milliseconds timeout) const {
  // The newlines on both sides make this a whole-line match: "en|50.00|hello" is not found in
  // "en|50.00|hello there", nor in a line whose end is not written yet. The newline put before the
  // file's text lets its first line match too.
  const std::string wanted = "\n" + std::string(line) + "\n";
  return wait_until(
      [&] { return ("\n" + read_text(dir_.path() / "spoken")).find(wanted) != std::string::npos; },
      timeout);
}

std::string PrivateSpeechd::transcript() const {
  const fs::path& h = dir_.path();
  return "heard:\n" + read_text(h / "spoken") + "logs:\n" + read_text(h / "log/stderr") +
         read_text(h / "log/speech-dispatcher.log");
}

} // namespace talvo::test
