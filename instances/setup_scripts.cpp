/*
 * Builds the shell and Dockerfile text that prepares and starts an instance, and the files that
 * carry it in. The setup script is Dockerfile lines for a setup-layer image. The launch script,
 * sent as /.launch, runs at each start and is composed as first-boot setup, launch body, optional
 * notebook block and finally the forwarding loop. launch_files and forwarder_push_files leave
 * copies beside the diagnostics and return the files; push_launch_script and push_ssh_forwarder
 * copy them in, and creation_files merges both sets with moving /.launch to the end. Fixed blocks
 * are function-local statics, built once on first use.
 */
#include "instances/setup_scripts.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <stdexcept>

#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/strutil.h"
#include "instances/OstridList.h"
#include "instances/instance_files.h"

namespace tarn {

namespace {

// Site values shown to renters.
const std::string kMarket = "Tarnix";
// Used both as the allowed frame ancestor in the proxied notebook's Content-Security-Policy and as
// the commonName of the certificate configuration.
const std::string kWebDomain = "tarnix.net";
const std::string kJupyterHost = "jupyter.tarnix.net";
const std::string kPipBootstrap = "https://bootstrap.pypa.io/get-pip.py";

// The noninteractive frontend keeps apt-get from stopping at configuration prompts, which no one
// could answer during a build or a launch.
const std::string kApt = "DEBIAN_FRONTEND=noninteractive apt-get";

// The name is spliced unquoted into shell lines and host file names, so anything that is not an
// instance name stops the composition with std::invalid_argument.
void require_instance_name(const std::string& name) {
  if (!is_instance_name(name))
    throw std::invalid_argument("rejected instance name for launch script: " + name);
}

// Up to `tries` runs of cmd, one second apart, until one succeeds. Docker runs
// RUN lines with /bin/sh, which may be dash or busybox ash: no brace expansion,
// so the count is kept in a variable.
std::string retry(const std::string& cmd, int tries) {
  // For retry("cmd", 3) this yields "x=0; while [ $x -lt 3 ]; do cmd && break; x=$((x+1)); sleep
  // 1; done; ". After the last failure it still sleeps and then falls through without an error
  // status; the trailing "; " lets the caller append more commands.
  return "x=0; while [ $x -lt " + std::to_string(tries) + " ]; do " + cmd +
         " && break; x=$((x+1)); sleep 1; done; ";
}

// The first existing command of a list, into a variable ("missing" if none).
std::string find_first(const std::string& var, const std::string& candidates) {
  // Candidates are tried left to right, so the list order is the preference; for example
  // find_first("PIP", "pip pip3") leaves PIP=pip when both exist.
  return var + "=missing; for p in " + candidates +
         "; do if command -v \"$p\" > /dev/null 2>&1; then " + var +
         "=\"$p\"; break; fi; done; ";
}

// PIP and PYTHON, with pip bootstrapped when only python is there.
const std::string& find_pip_python() {
  // The bootstrap runs only when no pip was found but a python was; afterwards only "pip pip3" are
  // searched again, so PIP may still read missing.
  static const std::string text =
      find_first("PIP", "pip3.7 pip pip3") + find_first("PYTHON", "python3.7 python python3") +
      "if [ \"$PIP\" = missing ] && [ \"$PYTHON\" != missing ]; then wget " + kPipBootstrap +
      " -O /tmp/get-pip.py; \"$PYTHON\" /tmp/get-pip.py; rm -f /tmp/get-pip.py; " +
      find_first("PIP", "pip pip3") + "fi; ";
  return text;
}

// Old pythons get the last notebook releases that still ran on them.
const std::string kOldPython = "case \"$($PYTHON -V 2>&1)\" in *3.6*|*3.5*|*3.4*) OLD_PY=1;; *) OLD_PY=0;; esac; ";

const std::string& setup_common() {
  // Every RUN line ends in "exit 0", so a failed step never fails the image build; a failed update
  // only prints a notice, and the package install gets up to 31 tries.
  static const std::string text =
      "\nUSER root\n"
      "RUN mkdir -p /tmp; chmod 1777 /tmp; exit 0;\n"
      "RUN " + kApt + " update || echo 'V220614a: error during apt-get update!';\n"
      "RUN " + retry(kApt + " install --no-install-recommends -y openssh-server tmux git wget curl "
                            "less locales sudo software-properties-common rsync", 31) +
      "exit 0;\n";
  return text;
}

const std::string& setup_sshd_and_shell() {
  // The .bashrc line reads ~/.tarn_containerlabel, which the launch body writes at each start, so
  // the prompt shows the current label. Ssh logins attach to, or create, the one tmux session
  // ssh_tmux, unless ~/.no_auto_tmux exists or the shell is already inside tmux.
  static const std::string text =
      "RUN env >> /etc/environment; "
      R"~(printf '%s\n' 'TARN_CONTAINERLABEL="$(cat ~/.tarn_containerlabel)"' >> /root/.bashrc; )~"
      "sed -i 's/StrictModes yes/StrictModes no/g' /etc/ssh/sshd_config; "
      "printf '%s\\n' 'ClientAliveInterval 10' 'ClientAliveCountMax 2' 'UsePAM no' "
      "'PasswordAuthentication no' 'ChallengeResponseAuthentication no' 'Banner /etc/banner' "
      ">> /etc/ssh/sshd_config; "
      "sed -i '/LogLevel/d' /etc/ssh/sshd_config; "
      "echo 'LogLevel VERBOSE' >> /etc/ssh/sshd_config; "
      "printf '%s\\n' 'Welcome to your " + kMarket + " instance. If authentication fails, "
      "try again after a few seconds, and double-check your ssh key.' 'Have fun!' > /etc/banner; "
      "exit 0;\n"
      // Prompt with the label, and ssh logins land in one tmux session.
      R"~(RUN printf '%s\n' )~"
      R"~('PS1='"'"'\[\e]0;\u@${TARN_CONTAINERLABEL}: \w\a\]\[\e[01;34m\]\u\[\e[00m\]@\[\e[01;36m\]${TARN_CONTAINERLABEL}\[\e[00m\]:\[\e[01;37m\]\w\[\e[00m\]\$ '"'" )~"
      R"~('if [ ! -e "$HOME/.no_auto_tmux" ] && [ -z "$TMUX" ] && [ -n "$SSH_CONNECTION" ] && [ -z "$TMUX_STARTED" ]; then' )~"
      R"~('    tmux attach-session -t ssh_tmux || tmux new-session -s ssh_tmux; exit' )~"
      R"~('elif [ -n "$TMUX" ]; then' )~"
      R"~('    echo "Welcome to your )~" + kMarket + R"~( instance. This shell runs in tmux."' )~"
      R"~('    echo "To disconnect without closing your processes, press ctrl+b, release, then d."' )~"
      R"~('    echo "To disable auto-tmux, run touch ~/.no_auto_tmux and reconnect. Tmux keys: https://tmuxcheatsheet.com/"' )~"
      R"~('fi' >> ~/.bashrc; exit 0;)~" "\n";
  return text;
}

const std::string& setup_pip() {
  // Added only for notebook runtypes, ahead of the sshd block, so pip exists before the notebook
  // lines need it.
  static const std::string text =
      "RUN " + retry(kApt + " install --no-install-recommends -y python3-pip", 11) + "exit 0;\n";
  return text;
}

const std::string& setup_notebook() {
  // The shell switches to bash because these lines use [[ ]]. When $PYTHON -V reports 3.4, 3.5 or
  // 3.6, OLD_PY=1 installs pinned notebook releases and skips the nbzip extras.
  static const std::string text =
      "SHELL [\"/bin/bash\", \"-c\"]\n"
      "RUN " + find_pip_python() +
      "if [[ \"$PYTHON\" == *3* ]]; then " + kApt + " install -y python3-setuptools; else " + kApt +
      " install -y python-setuptools; fi; " + kOldPython +
      "if [ $OLD_PY = 1 ]; then \"$PIP\" install jupyter tornado==5.1.1 notebook==5.7.5 "
      "jupyterlab==2 bash_kernel; else \"$PIP\" install jupyter tornado notebook jupyterlab "
      "bash_kernel ipython ipywidgets jupyter_http_over_ws widgetsnbextension; fi; exit 0\n"
      "RUN " + find_first("PYTHON", "python3.7 python python3") +
      "\"$PYTHON\" -m bash_kernel.install; exit 0;\n"
      "RUN " + find_pip_python() + kOldPython +
      "if [ $OLD_PY = 0 ]; then \"$PIP\" install nbzip jupyter-archive; jupyter serverextension "
      "enable --py nbzip --sys-prefix; jupyter nbextension install --py nbzip; jupyter "
      "nbextension enable --py nbzip; fi; exit 0\n" +
      LAUNCH_ENTRYPOINT + "\n";
  return text;
}

// A substring test: any runtype containing "jupyter" counts, which covers both the
// "jupyter_direc..." and "jupyter_proxy" forms.
bool is_jupyter(const Container& c) { return c.image_runtype_.find("jupyter") != std::string::npos; }

bool is_direct_notebook(const Container& c) {
  // A direct notebook also needs port_first_ >= 0; otherwise the proxied mode is used.
  return c.image_runtype_.find("jupyter_direc") != std::string::npos && c.port_first_ >= 0;
}

// What both notebook modes do before starting jupyter. An empty JUPYTER_TOKEN
// leaves the token option out, so the notebook makes its own random token
// instead of running without a login.
const std::string kNotebookPrelude = R"(
	if [ -n "$JUPYTER_DIR" ]; then cd "$JUPYTER_DIR"; fi;
	JUPYTER_TYPE="${JUPYTER_TYPE:-notebook}";
	TYPE_LOWER="${JUPYTER_TYPE,,}";
	TYPE_CAP="${TYPE_LOWER^}";
	export SHELL=/bin/bash;
	TOKEN_ARGS=();
	if [ -n "$JUPYTER_TOKEN" ]; then TOKEN_ARGS=("--${TYPE_CAP}App.token=$JUPYTER_TOKEN"); fi;)";

const std::string& proxied_notebook() {
  static const std::string text =
      "\n(\n"
      "\twhile [ ! -s /etc/forward_port2 ]; do sleep 1; done;\n"
      "\tfwd_port=$(cat /etc/forward_port2);" +
      kNotebookPrelude +
      "\n\tjupyter \"${TYPE_LOWER}\" --ip=127.0.0.1 --port=8080"
      " \"--${TYPE_CAP}App.base_url=/jm/$(cat /etc/forward_id)/$fwd_port/\""
      " --allow-root"
      " \"--${TYPE_CAP}App.tornado_settings={'headers': {'Content-Security-Policy': "
      "\\\"frame-ancestors 'self' https://*." + kWebDomain + "\\\"}}\""
      " --${TYPE_CAP}App.quit_button=False"
      " --${TYPE_CAP}App.open_browser=False"
      " \"${TOKEN_ARGS[@]}\""
      " --${TYPE_CAP}App.allow_remote_access=True"
      " --${TYPE_CAP}App.trust_xheaders=True"
      " >> /var/log/jupyter.log &\n"
      ") &\n";
  return text;
}

const std::string& certificate_block() {
  // Opens a "(" subshell that direct_notebook closes with ") &", so these blocks work only when
  // concatenated in the order used by launch_notebook_block.
  static const std::string text = [] {
    const std::string lines[] = {"[req]",
                                 "default_bits = 2048",
                                 "distinguished_name = req_distinguished_name",
                                 "req_extensions = v3_req",
                                 "[req_distinguished_name]",
                                 "countryName = US",
                                 "stateOrProvinceName = CA",
                                 "organizationName = " + kMarket,
                                 "commonName = " + kWebDomain,
                                 "[v3_req]",
                                 "basicConstraints = CA:FALSE",
                                 "keyUsage = nonRepudiation, digitalSignature, keyEncipherment",
                                 "subjectAltName = @alt_names",
                                 "[alt_names]",
                                 "IP.1   = 0.0.0.0"};
    std::string t = "\n(\n";
    // The first line truncates /etc/openssl-san.cnf with ">" and later lines append, so leftovers
    // from an earlier start are dropped.
    const char* redirect = " > ";
    for (const auto& l : lines) {
      t += "\techo '" + l + "'" + redirect + "/etc/openssl-san.cnf;\n";
      redirect = " >> ";
    }
    t += "\topenssl req -newkey rsa:2048 -subj \"/C=US/ST=CA/CN=" + kJupyterHost +
         "\" -nodes -sha256 -keyout /etc/instance.key -out /etc/instance.csr -config "
         "/etc/openssl-san.cnf;\n";
    return t;
  }();
  return text;
}

std::string certificate_request(const std::string& console, const std::string& name) {
  // The instance id in the query is the name without its first two characters; substr(2) throws
  // std::out_of_range for a name shorter than two. The response replaces /etc/instance.crt.
  return "\tcurl --header 'Content-Type: application/octet-stream' --data-binary "
         "@//etc/instance.csr -X POST https://" +
         console + "/api/v0/sign_cert/?instance_id=" + name.substr(2) + " > /etc/instance.crt;\n";
}

const std::string& direct_notebook() {
  static const std::string text =
      kNotebookPrelude.substr(1) +
      "\n\tjupyter \"${TYPE_LOWER}\" --ip=0.0.0.0 --port=8080"
      " --${TYPE_CAP}App.open_browser=False"
      " \"${TOKEN_ARGS[@]}\""
      " --${TYPE_CAP}App.allow_remote_access=True"
      " --${TYPE_CAP}App.allow_origin='*'"
      " --${TYPE_CAP}App.certfile=\"/etc/instance.crt\""
      " --${TYPE_CAP}App.keyfile=\"/etc/instance.key\""
      " --allow-root >> /var/log/jupyter.log &\n"
      ") &\n";
  return text;
}

bool valid_host(const std::string& h) {
  // For example "a.b-c:8080" matches, while "-x", "a_b" or a trailing dot do not; the port part
  // accepts any one to five digits.
  static const std::regex re("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?$");
  return std::regex_match(h, re);
}

}  // namespace

std::string get_setup_script(const Container& c) {
  // The order is common packages, pip (notebooks only), sshd and shell, then the notebook setup.
  std::string s = setup_common();
  if (is_jupyter(c)) s += setup_pip();
  s += setup_sshd_and_shell();
  if (is_jupyter(c)) s += setup_notebook();
  return s;
}

std::string get_setup_script2(const Container& c) {
  // Runs at every launch; the installs are guarded by /root/hasbooted, which is touched whatever
  // the installs returned, so they are attempted only on the first boot.
  require_instance_name(c.name_);
  const std::string& L = c.name_;
  std::string s = "\nTARN_CONTAINERLABEL=" + L + ";\n";
  // The port range is appended to .bashrc as lines inside the instance.
  s += "echo DIRECT_PORT_START=" + std::to_string(c.port_first_) + " >> /root/.bashrc;\n";
  s += "echo DIRECT_PORT_END=" + std::to_string(c.port_last_) + " >> /root/.bashrc;\n";
  s += "echo TARN_CONTAINERLABEL=" + L + " >> /root/.bashrc;\n";
  s += "date;\n";
  s += "if [ ! -e /root/hasbooted ]; then\n";
  s += "\tmkdir -p /tmp; chmod 1777 /tmp;\n";
  s += "\t" + kApt + " update || echo 'V220614a: error during apt-get update!';\n";
  s += "\t" + retry(kApt + " install --no-install-recommends -y openssh-server tmux wget curl less "
                           "locales sudo software-properties-common", 9) + "\n";
  s += "\t" + retry(kApt + " install --no-install-recommends -y git rsync", 5) + "\n";
  s += "fi;\n";
  s += "touch /root/hasbooted;\n";
  if (is_jupyter(c)) {
    s += find_pip_python() + "\n";
    // The adjacent quoted pieces print as one word, so the output carries the joined marker while
    // the script text does not. The exit 1 ends the launch script before sshd or forwarding start.
    s += "if [ \"$PIP\" != 'missing' ]; then\n"
         "\t\"$PIP\" install bash_kernel;\n"
         "\t\"$PYTHON\" -m bash_kernel.install;\n"
         "else\n"
         "\techo 'TARN_''DETAIL:' 'Pip setup failed, jupyter not available for this tag.' "
         "'END_''TARN_''DETAIL';\n"
         "\texit 1;\n"
         "fi;\n";
  }
  return s;
}

// /etc/forward_port2 is removed first so a notebook waits for the new forwarding loop rather than
// a stale port. onstart.sh is created in the working directory when missing and linked into /root.
// rc.local and the on-start script run in a doubly backgrounded subshell, so the launch continues
// at once.
const std::string& launch_body() {
  // rc.local and the on-start script run detached, both streams in the log.
  static const std::string text = R"(
	rm /etc/forward_port2;
	echo $TARN_CONTAINERLABEL > ~/.tarn_containerlabel;
	echo $CONTAINER_API_KEY   > ~/.tarn_api_key;
	if [ "x$EXTRA_COMMANDS" != "x" ]; then
		echo "$EXTRA_COMMANDS" > /tmp/extra_commands.sh; bash /tmp/extra_commands.sh; rm /tmp/extra_commands.sh ;
	fi;
	if grep 'The TensorFlow Authors' /etc/bash.bashrc ; then
		rm /etc/bash.bashrc
	fi
	if [ "x$LOCALE_LINE" != "x" ] && ! grep "^$LOCALE_LINE" /etc/locale.gen; then
		echo "$LOCALE_LINE" >> /etc/locale.gen ;
		locale-gen;
	fi; \
	if [ "$PWD" = "/" ]; then cd ~ ; fi ;
	touch /etc/rc.local;
	if [ ! -e ./onstart.sh ]; then
		echo '#!/bin/bash' > onstart.sh;
		echo '# This file is run on instance start. Output in /var/log/onstart.log' >> ./onstart.sh;
		echo >> onstart.sh;
	fi;
	[ -e "/root/onstart.sh" ] || ln -s "$PWD/onstart.sh" "/root/onstart.sh";
	( ( ( bash /etc/rc.local >> /var/log/onstart.log 2>&1; bash /root/onstart.sh |& tee -a /var/log/onstart.log ) & ) & );
	)";
  return text;
}

std::string launch_notebook_block(const Container& c, const std::string& console) {
  // Non-notebook runtypes get no block. The name is checked only on the direct path, where it
  // reaches the certificate URL.
  if (!is_jupyter(c)) return "";
  if (!is_direct_notebook(c)) return proxied_notebook();
  require_instance_name(c.name_);
  return certificate_block() + certificate_request(console, c.name_) + direct_notebook();
}

std::string getstr_launch_sshd_fwd(bool /*proxy*/, const std::vector<std::string>& ports) {
  // Fewer than two ports give no block at all, not even sshd. Each round rereads
  // /etc/forward_port, so a newly pushed port takes effect on the next ssh. ExitOnForwardFailure
  // makes a taken remote port end ssh, and the loop retries after a second. The loop never ends,
  // which is why it comes last.
  if (ports.size() < 2) return "";
  const std::string ssh =
      "ssh -i /etc/forward_key  -R \\*:$((src_port+0)):localhost:" + ports[0] +
      " -R \\*:$((src_port+1)):localhost:" + ports[1] +
      " -N -o TCPKeepAlive=yes -o ServerAliveInterval=10 -o ServerAliveCountMax=2 "
      "$(cat /etc/forward_host) -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
      "-o ConnectTimeout=10 -o RequestTTY=no -o ExitOnForwardFailure=yes >> "
      "/var/log/ssh_proxy.log; ";
  std::string s =
      "\n\tif [ ! -d /var/run/sshd ]; then mkdir /var/run/sshd; chmod 0755 /var/run/sshd; fi; "
      "/usr/sbin/sshd -E /proc/1/fd/1; \n"
      "\tsrc_port=$(cat /etc/forward_port); \n"
      "\techo $src_port >> /etc/ports.log; \n"
      "\twhile true; do\n"
      "\t\tdate;\n"
      "\t\tsrc_port=$(cat /etc/forward_port);\n"
      "\t\techo -n $src_port > /etc/forward_port2;\n"
      "\t\techo $src_port >> ports.log;\n"
      "\t\techo " + ssh + "\n"
      "\t\t" + ssh + "\n"
      "\t\trm /etc/forward_port2;\n"
      "\t\tsleep 1;\n"
      "\tdone;\n";
  return s;
}

std::vector<std::string> forward_ports(const Container& c) {
  // With forward_port 40000, a notebook instance maps 40000 to 8080 and 40001 to 22; other
  // instances map 40000 to 22 and 40001 to 8080.
  if (is_jupyter(c)) return {"8080", "22"};
  return {"22", "8080"};
}

std::string compose_launch_script(const Container& c, const std::string& console) {
  // The forwarding block goes last because its while loop never returns and would hold back
  // anything after it.
  const bool proxy = c.image_runtype_.find("jupyter_proxy") != std::string::npos;
  return get_setup_script2(c) + launch_body() + launch_notebook_block(c, console) +
         getstr_launch_sshd_fwd(proxy, forward_ports(c));
}

std::string console_host(const std::map<std::string, std::string>& cfg) {
  // The host is spliced into the certificate request's URL; a missing, empty or malformed value
  // falls back to DEFAULT_CONSOLE_HOST, and only a malformed one is logged.
  auto it = cfg.find("webserver_addr");
  if (it == cfg.end() || it->second.empty()) return DEFAULT_CONSOLE_HOST;
  if (!valid_host(it->second)) {
    get_deflog()->warn("rejected webserver_addr {}: not a host name", it->second);
    return DEFAULT_CONSOLE_HOST;
  }
  return it->second;
}

std::string forward_id(const std::string& jupyter_path) {
  // The piece becomes /etc/forward_id, which the proxied notebook puts into its base_url after
  // /jm/; paths with fewer than four pieces give "".
  auto pieces = split(jupyter_path, '/');
  return pieces.size() >= 4 ? pieces[2] : std::string();
}

std::optional<std::vector<InstanceFile>> launch_files(const Container& c, const std::string& console,
                                                      const diag_path_f& diag_path) {
  const std::string& name = c.name_;
  require_instance_name(name);
  get_deflog()->info("!{} docker_create  push_script  web: {}  runtype: {}  port_start: {}", name,
                     console, c.image_runtype_, c.port_first_);
  const std::string script = compose_launch_script(c, console);
  const std::string port = std::to_string(c.forwarder_.port_);
  // What goes in stays beside the diagnostics.
  filedetail::write_file(port, diag_path("./forward_port_" + name));
  const std::string file = diag_path("./launch_script_" + name);
  if (!filedetail::write_file(script, file)) {
    get_deflog()->error("!{} push_script: cannot write {}", name, file);
    return std::nullopt;
  }
  // The port file is private like the forwarder's others.
  return std::vector<InstanceFile>{{"/etc/forward_port", port, 0600}, {"/.launch", script, 0644}};
}

bool push_launch_script(const Container& c, const std::string& console,
                        const diag_path_f& diag_path) {
  auto files = launch_files(c, console, diag_path);
  // The entry point waits for /.launch for ever: whether it arrived is the
  // caller's to know.
  return files && copy_into_instance(c.name_, *files);
}

std::vector<InstanceFile> forwarder_files(const Forwarder& fwd) {
  // Private to root (u=rw, og=): ssh refuses a key others can read.
  return {{"/etc/forward_id", forward_id(fwd.jupyter_path_), 0600},
          {"/etc/forward_host", fwd.host_, 0600},
          {"/etc/forward_port", std::to_string(fwd.port_), 0600},
          {"/etc/forward_key", fwd.key_, 0600}};
}

std::vector<InstanceFile> forwarder_push_files(const std::string& name, const Forwarder& fwd,
                                               const diag_path_f& diag_path) {
  require_instance_name(name);
  get_deflog()->info("!{} push_ssh_forwarder  targ_: {}  fwd: {}  jupyter: {} ", name, name,
                     fwd.host_ + ":" + std::to_string(fwd.port_), fwd.jupyter_path_);
  std::string pieces = "jupyter_path: ";
  for (const auto& p : split(fwd.jupyter_path_, '/')) pieces += " " + p + " ";
  std::printf("%s\n", pieces.c_str());
  std::fflush(stdout);
  auto files = forwarder_files(fwd);
  // The key never lands on the host's disk; the others stay as diagnostics
  // of what went in.
  filedetail::write_file(files[0].content, diag_path("./forward_id_w_" + name));
  filedetail::write_file(files[1].content, diag_path("./forward_host_w_" + name));
  filedetail::write_file(files[2].content, diag_path("./forward_port_w_" + name));
  return files;
}

std::optional<std::vector<InstanceFile>> creation_files(const Container& c, const std::string& console,
                                                        const diag_path_f& diag_path,
                                                        const std::vector<InstanceFile>& first) {
  auto launch = launch_files(c, console, diag_path);
  if (!launch) return std::nullopt;
  auto files = merged_files(first, merged_files(*launch, forwarder_push_files(c.name_, c.forwarder_, diag_path)));
  std::stable_partition(files.begin(), files.end(), [](const InstanceFile& f) { return f.path != "/.launch"; });
  return files;
}

void push_ssh_forwarder(const std::string& name, const Forwarder& fwd,
                        const diag_path_f& diag_path) {
  try {
    copy_into_instance(name, forwarder_push_files(name, fwd, diag_path));
  } catch (const std::exception& e) {
    get_deflog()->error("!push_ssh_forwarder_ exception : {}", e.what());
  } catch (...) {
    get_deflog()->error(std::string("!push_ssh_forwarder_ exception(unknown): "));
  }
}

}  // namespace tarn
