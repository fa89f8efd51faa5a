# Homebrew formula for quzel, built from a source release: `make dist` makes
# quzel-VERSION.tar.gz (git archive of a tagged commit) and prints its
# SHA-256; each release sets `url` and `sha256` below to that tarball's
# published address and checksum. Untested: no Mac has run it yet.
class Quzel < Formula
  desc "Connects an AI agent to the Quzel desktop application over MCP"
  homepage "https://quzel.app"
  url "https://quzel.app/releases/quzel-0.0.1.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "cmake" => :build
  depends_on "fast_float" => :build
  depends_on "ninja" => :build

  # macOS's own libcurl (the SDK's); Homebrew's curl on Linux.
  uses_from_macos "curl"

  def install
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja",
           "-DQUZEL_TESTS=OFF", "-DQUZEL_CLI_VERSION=#{version}", *std_cmake_args
    system "cmake", "--build", "build"
    # bin/quzel, share/man/man1/quzel.1 and share/doc/quzel/README.md
    system "cmake", "--install", "build"
  end

  test do
    assert_equal "quzel #{version}", shell_output("#{bin}/quzel --version").strip

    # A short session with no desktop application: quzel answers the
    # handshake and the tool list itself, then ends when its input ends.
    initialize = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":' \
                 '{"protocolVersion":"2025-06-18","capabilities":{},' \
                 '"clientInfo":{"name":"brew-test","version":"1"}}}'
    initialized = '{"jsonrpc":"2.0","method":"notifications/initialized"}'
    tools_list = '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
    output = pipe_output("#{bin}/quzel mcp", [initialize, initialized, tools_list, ""].join("\n"), 0)
    replies = output.lines.map { |line| JSON.parse(line) }
    init_reply = replies.find { |reply| reply["id"] == 1 }
    assert_equal "quzel-desktop", init_reply.dig("result", "serverInfo", "name")
    list_reply = replies.find { |reply| reply["id"] == 2 }
    assert_kind_of Array, list_reply.dig("result", "tools")

    assert_path_exists man1/"quzel.1"
  end
end
