// `install-shortcuts`: on Windows, a copy named orvex.exe beside the running executable,
// "Orvex.lnk" on the Desktop and in the Start Menu, and the folder on the user's PATH.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fd.h"
#include "base/strings.h"
#include "commands/commands_internal.h"

namespace orvex::commands {
namespace {

constexpr const char* kDescription = "Orvex — AI-powered dev environment";

}  // namespace

// Opening dst truncates it, so src and dst must not be the same file; installShortcuts compares
// the paths before calling. The data goes through a 64 KiB buffer, and a read or write interrupted
// by a signal is tried again.
Status copyFile(const std::string& src, const std::string& dst) {
  process::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return ErrnoError("open " + src, errno);
  process::Fd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return ErrnoError("open " + dst, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + src, errno);
    }
    if (n == 0) break;
    // A write may take less than it was given: if 40000 of 65536 bytes go out, the next pass
    // writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write " + dst, errno);
      }
      done += w;
    }
  }
  // Errors that the system held back during the writes can surface at fsync or close, so both are
  // checked before success is reported.
  if (::fsync(out.get()) != 0) return ErrnoError("sync " + dst, errno);
  // release gives up ownership first, so the destructor of out doesn't close the descriptor a
  // second time.
  if (::close(out.release()) != 0) return ErrnoError("close " + dst, errno);
  return Ok();
}

// Failing to copy the executable or to extend PATH is a warning and the work goes on; failing to
// find the executable or a folder, or to create a shortcut, ends the command.
Status installShortcuts(Invocation& inv) {
  namespace stdfs = std::filesystem;
  auto& out = inv.out();
  auto& err = inv.err();
  // Elsewhere than on Windows there is nothing to install: say so before touching anything.
  ORVEX_TRY(auto shell, inv.ctx.shell());

  auto located = inv.ctx.executable();
  if (!located) return Wrap(located.error(), "locate executable");
  std::error_code ec;
  stdfs::path exe = stdfs::absolute(*located, ec);
  if (ec) return Wrap(Error(ec.message(), ec), "locate executable");
  stdfs::path dir = exe.parent_path();

  out << "Installing Orvex shortcuts...\n"
      << "  Source     : " << exe.string() << "\n";
  std::string canonical = (dir / "orvex.exe").string();
  std::string target = canonical;
  // The comparison ignores case, so a program already running as ORVEX.EXE in that folder is not
  // copied onto itself, which would truncate it.
  if (!strings::EqualFold(exe.string(), canonical)) {
    if (auto st = copyFile(exe.string(), canonical); !st) {
      // Flushed so that the warning on the error stream appears after the lines already written to
      // out.
      out << std::flush;
      err << "  Copy       : warning — could not create orvex.exe: " << st.error().message()
          << "\n";
      // The shortcuts then point at the running executable instead of the copy that couldn't be
      // made.
      target = exe.string();
    } else {
      out << "  Canonical  : " << canonical << "\n";
    }
  }

  // Both folders are looked up before either shortcut is created, so a missing Start Menu folder
  // doesn't leave a lone Desktop shortcut.
  auto desktop = shell->UserShellFolder("Desktop");
  if (!desktop) return Wrap(desktop.error(), "locate Desktop folder");
  auto programs = shell->UserShellFolder("Programs");
  if (!programs) return Wrap(programs.error(), "locate Start Menu Programs folder");

  std::string desktopLink = (stdfs::path(*desktop) / "Orvex.lnk").string();
  if (auto st = shell->CreateShortcut(desktopLink, target, dir.string(), kDescription); !st) {
    return Wrap(st.error(), "create desktop shortcut");
  }
  out << "  Desktop    : " << desktopLink << "\n";
  std::string menuLink = (stdfs::path(*programs) / "Orvex.lnk").string();
  if (auto st = shell->CreateShortcut(menuLink, target, dir.string(), kDescription); !st) {
    return Wrap(st.error(), "create Start Menu shortcut");
  }
  out << "  Start Menu : " << menuLink << "\n";

  if (auto st = shell->AddUserPath(dir.string()); !st) {
    out << std::flush;
    err << "  PATH       : warning — could not add " << dir.string()
        << " to user PATH: " << st.error().message() << "\n";
  } else {
    out << "  PATH       : added " << dir.string() << "\n";
  }

  // A running session keeps the environment it started with, hence the command to paste for this
  // one.
  out << "\nDone — double-click the Orvex icon on your Desktop to launch.\n"
      << "\nTo use 'orvex' from this PowerShell session right now, run:\n"
      << "  $env:Path += ';" << dir.string() << "'\n"
      << "(New terminals will pick up the user PATH automatically.)\n";
  return Ok();
}

const CommandSpec& installShortcutsCommand() {
  static const CommandSpec spec{
      .use = "install-shortcuts",
      .short_ = "Create Desktop + Start Menu shortcuts (Windows only) and add Orvex to PATH",
      .action = installShortcuts,
  };
  return spec;
}

}  // namespace orvex::commands
