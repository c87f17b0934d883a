#!/bin/bash
# The package as a network admin meets it, on a throwaway Debian 12 machine:
# build it with the README's commands, apt install it, start kelvaro as an
# ordinary user under Xvfb and ping 127.0.0.1 from its window, start the agent
# as its unit would and scrape it, then remove and purge it and look for
# anything of it left outside the user's home.
#
# Run it in a fresh root, never on a machine you keep (it installs, adds a user
# and purges):
#   KEEP=1 ../shared/tools/fresh-machine.sh packaging/check-install.sh
# Screenshots and logs go to $OUT (default /tmp/kelvaro-check inside that root).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) == 0 ]] || { echo "check-install: run as root, on a throwaway machine" >&2; exit 1; }
out=${OUT:-/tmp/kelvaro-check}
user=kvuser
home=/home/$user
netns=kvcheck$$
rm -rf "$out"
mkdir -p "$out"
chmod 777 "$out"

step() { echo; echo "=== $*"; }
die() { echo "check-install: FAILED: $*" >&2; exit 1; }
# Polls a condition every 0.2 s for up to $1 seconds.
wait_for() {
    local seconds=$1
    shift
    local end=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}

step "build the package (README)"
scripts/install-deps
cmake -S . -B build-package -DKELVARO_INSTALLED_BUILD=ON -DKELVARO_BUILD_TESTS=OFF -DKELVARO_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Release
cmake --build build-package -j"$(nproc)"
(cd build-package && cpack -G DEB)
deb=$(ls build-package/kelvaro_*.deb)

step "install it"
# The user first: useradd leaves backups of the account files, which are not ours.
id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"
# Everything on the machine before, to find what the package leaves behind.
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /src \
        -o -path /home -o -path /var/log -o -path /var/cache -o -path /var/lib/apt/lists \) -prune -o -print | sort
}
snapshot >"$out/before.txt"
apt install -y "./$deb"
getcap /usr/bin/kelvaro | tee "$out/getcap.txt"
grep -q 'cap_net_raw=ep' "$out/getcap.txt" || die "postinst did not give /usr/bin/kelvaro cap_net_raw"
[[ ! -u /usr/bin/kelvaro ]] || die "/usr/bin/kelvaro is setuid"

step "postinst on a file system without capabilities"
mkdir -p /tmp/kv-nocaps
mount -t ramfs ramfs /tmp/kv-nocaps
cp /usr/bin/kelvaro /tmp/kv-nocaps/kelvaro
mount --bind /tmp/kv-nocaps/kelvaro /usr/bin/kelvaro
set +e
/var/lib/dpkg/info/kelvaro.postinst configure 2>"$out/postinst-nocaps.txt"
rc=$?
set -e
umount /usr/bin/kelvaro
umount /tmp/kv-nocaps
cat "$out/postinst-nocaps.txt"
[[ $rc == 0 ]] || die "postinst failed ($rc) where capabilities cannot be held"
grep -q 'cannot keep file capabilities' "$out/postinst-nocaps.txt" || die "postinst did not say why"
getcap /usr/bin/kelvaro | grep -q 'cap_net_raw=ep' || die "the real file lost its capability"

step "start kelvaro as $user"
# Its own network namespace: the ICMP counters there count our echoes alone.
# A new namespace allows no unprivileged ICMP (ping_group_range "1 0"), so a
# reply proves the raw socket, which only the capability opens.
ip netns add "$netns"
xvfb=
app=
cleanup() {
    if [[ -n $app ]]; then kill "$app" 2>/dev/null || true; fi
    if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; fi
    ip netns del "$netns" 2>/dev/null || true
}
trap cleanup EXIT
ip netns exec "$netns" ip link set lo up
range=$(ip netns exec "$netns" cat /proc/sys/net/ipv4/ping_group_range)
echo "ping_group_range: $range"
[[ $range == $'1\t0' ]] || die "unprivileged ICMP is allowed in the namespace ($range): a reply would prove nothing"
# A command line prefix, not a function: a function run in the background is a
# subshell, and $! would name the subshell instead of the program.
as_user=(ip netns exec "$netns" runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user"
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8)
mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
"${as_user[@]}" Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.log" &
xvfb=$!
wait_for 30 test -s "$out/display" || die "Xvfb did not start"
display=:$(cat "$out/display")
x() { "${as_user[@]}" DISPLAY="$display" "$@"; }
echo_replies() {
    ip netns exec "$netns" awk '/^Icmp:/ && !n {for (i = 1; i <= NF; i++) k[i] = $i; n = 1; next}
        /^Icmp:/ {for (i = 1; i <= NF; i++) if (k[i] == "InEchoReps") print $i}' /proc/net/snmp
}
main_window() { x xdotool search --onlyvisible --name '^Kelvaro$' 2>/dev/null | head -n 1; }
has_main_window() { [[ -n $(main_window) ]]; }
start_kelvaro() {
    "${as_user[@]}" DISPLAY="$display" QT_QPA_PLATFORM=xcb kelvaro >>"$out/kelvaro.log" 2>&1 &
    app=$!
    wait_for 60 has_main_window || die "the main window did not appear"
}
exited() { ! kill -0 "$app" 2>/dev/null; }
stop_kelvaro() {
    x xdotool windowfocus --sync "$(main_window)" key ctrl+x
    wait_for 30 exited || die "kelvaro did not exit"
    app=
}
shot() { x import -window root "$out/$1"; }

settings=$home/.config/kelvaro/kelvaro.XML
# First start: no settings yet. A message box would hold the start before the
# settings file is written, so the file appearing shows there was none.
start_kelvaro
wait_for 30 test -f "$settings" || die "no settings file in ~/.config/kelvaro (a message box waiting?)"
shot first-start.png
x xdotool search --onlyvisible --name . getwindowname %@ >"$out/first-start-windows.txt" 2>/dev/null || true
stop_kelvaro
[[ ! -e /usr/bin/kelvaro.XML ]] || die "settings written beside the program"

# The address book with one address, as a user would have made it.
python3 - "$settings" <<'EOF'
import sys, xml.etree.ElementTree as ET
path = sys.argv[1]
tree = ET.parse(path)
root = tree.getroot()
for old in root.findall("Address"):
    root.remove(old)
book = ET.SubElement(root, "Address")
category = ET.SubElement(book, "Node", Text="Loopback", Expanded="-1")
ET.SubElement(category, "Node", Text="127.0.0.1", Expanded="0")
# A main window large enough for the screenshot to be read.
display = root.find("Display")
if display is not None:
    for name, value in (("Left", "20"), ("Top", "20"), ("FWidth", "1000"), ("FHeight", "640")):
        element = display.find(name)
        if element is not None:
            element.text = value
tree.write(path)
EOF
chown "$user:" "$settings"

step "ping 127.0.0.1 from the window"
start_kelvaro
before=$(echo_replies)
win=$(main_window)
# The address is the tree's second row, below the menu bar and the toolbar; a
# click selects it and enables Ping.
x xdotool mousemove --window "$win" "${TREE_X:-90}" "${TREE_Y:-75}" click 1
x xdotool key alt+p
replies() { (($(echo_replies) - before >= 4)); }
wait_for 60 replies || { shot ping-failed.png; die "no four echo replies within a minute (screenshot ping-failed.png)"; }
owner=$(ps -o user= -C kelvaro | tr -d " ")
echo "kelvaro runs as: $owner"
[[ $owner == "$user" ]] || die "kelvaro runs as '$owner', not as $user"
# The closing line follows the last reply after one packet interval (3 s by
# default): wait until the screen has not changed for longer than that.
screen() { x import -window root rgb:- | md5sum; }
still() { local a; a=$(screen); sleep 4; [[ $a == "$(screen)" ]]; }
wait_for 30 still || die "the screen keeps changing"
shot ping.png
stop_kelvaro
kill "$xvfb" 2>/dev/null || true
xvfb=

step "the agent as its service runs it"
unit=/lib/systemd/system/kelvaro-agent.service
[[ -f $unit ]] || die "no $unit in the package"
systemd-analyze verify --man=no "$unit" 2>&1 | tee "$out/unit-verify.txt"
[[ ! -s $out/unit-verify.txt ]] || die "the installed unit does not verify"
# systemd does not run in a throwaway root: the agent starts as the unit
# starts it, with the unit's user rights and capability set, on the user's
# settings with the one address.
mkdir -p /etc/kelvaro
cp "$settings" /etc/kelvaro/kelvaro.XML
chmod 644 /etc/kelvaro/kelvaro.XML
ip netns exec "$netns" setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all,+net_raw \
    --ambient-caps=-all,+net_raw --bounding-set=-all,+net_raw --no-new-privs \
    /usr/bin/kelvaro-agent --settings /etc/kelvaro/kelvaro.XML >"$out/agent.log" 2>&1 &
app=$!
scrape() {
    ip netns exec "$netns" python3 -c 'import urllib.request
print(urllib.request.urlopen("http://127.0.0.1:7397/metrics", timeout=5).read().decode())' >"$out/metrics.txt" 2>/dev/null
}
answered() { scrape && grep -Eq '^kelvaro_echo_replies_total\{.*target="127\.0\.0\.1".*\} [1-9]' "$out/metrics.txt"; }
wait_for 60 answered || { cat "$out/agent.log"; die "the agent counted no reply from 127.0.0.1 within a minute"; }
grep '^kelvaro_echo_replies_total' "$out/metrics.txt"
for task in /proc/"$app"/task/*; do
    caps=$(awk '/^Cap(Eff|Prm|Amb):/ {printf "%s ", $2}' "$task/status")
    [[ $caps == "0000000000000000 0000000000000000 0000000000000000 " ]] ||
        die "a thread of the agent holds a capability: $caps"
done
kill -TERM "$app"
set +e
wait "$app"
rc=$?
set -e
app=
[[ $rc == 0 ]] || die "the agent ended with status $rc on SIGTERM"
rm -rf /etc/kelvaro
ip netns del "$netns"

step "remove"
apt-get remove -y kelvaro
[[ ! -e /usr/bin/kelvaro ]] || die "/usr/bin/kelvaro left after removal"
dpkg-query -W -f '${db:Status-Abbrev}\n' kelvaro 2>/dev/null | grep -q '^ii' && die "kelvaro still installed"

step "install again and purge"
# apt forgets a package from a file once it is removed, so purge it installed.
apt install -y "./$deb"
apt-get purge -y kelvaro
dpkg -s kelvaro >/dev/null 2>&1 && die "dpkg still knows kelvaro after purge"
snapshot >"$out/after.txt"
comm -13 "$out/before.txt" "$out/after.txt" >"$out/new.txt"
# New files of packages apt brought in as dependencies are theirs, not ours;
# dpkg keeps its previous status as status-old.
left=$(while read -r path; do
    [[ $path == /var/lib/dpkg/status-old ]] || dpkg -S "$path" >/dev/null 2>&1 || echo "$path"
done <"$out/new.txt")
[[ -z $left ]] || die "left behind: $left"
# Files the package's triggers touch (menus, icons, man index) and dpkg's own.
mentions=$(grep -rIl --exclude=status-old kelvaro /etc /var/lib /var/cache /usr/local /usr/share/applications \
    /usr/share/icons /usr/share/metainfo /usr/share/man 2>/dev/null || true)
[[ -z $mentions ]] || die "files still naming kelvaro: $mentions"
ls -la "$home/.config/kelvaro"

echo
echo "check-install: passed; screenshots and logs in $out"
