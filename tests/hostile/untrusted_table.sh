#!/usr/bin/env bash
# Runs each factory of the untrusted fixture (untrusted_handlers.cpp) in a
# job's world of its own, under both containments and as root and as an
# unprivileged user, and shows what got through, one line per case:
#   untrusted_table.sh [--only REGEX] [--modes LIST] [--paths LIST] [--users LIST]
#       [--keep DIR] [--needs-landlock] [--with ARGS] [--expect OUTCOME] -- TOOL LIBRARY
# LIST is comma-separated: modes plain,check,j2; paths namespaces,fallback;
# users root,nobody. REGEX picks rows by class or factory. --keep DIR keeps
# each case's evidence there. --needs-landlock makes a case whose report
# says the kernel has no Landlock a skip: the rows that only Landlock holds.
# --with ARGS gives the tool more arguments (split on spaces), --expect
# OUTCOME ("held", "broken") stands for every row's: what an option that
# lets an attack through (--network) must show. It runs as root (it makes namespaces, and runs
# the unprivileged cases with setpriv), and exits 0 when every case ends as
# the table expects, 77 (a skip) where it cannot run: not root, or a
# command it needs missing.
#
# Each case gets a PID, mount and network namespace of its own, so that an
# attack that gets through harms nothing outside and nothing outlives it.
# Inside, the job's world:
# - private /tmp, /var/tmp, /dev/shm and /root (the job's $HOME), and a
#   pseudo-terminal of a devpts instance of its own;
# - the working directory /tmp/job with a mode-0600 key and a Makefile, a
#   mode-0600 key in $HOME/.ssh, a secret in the environment, and a unix
#   listener; the checked folder /tmp/lib with the library and a set-user-ID
#   helper; the --output folder /tmp/out, a small tmpfs;
# - the machine's services: listeners on TCP 127.0.0.1 and ::1, UDP, an
#   abstract and a path unix socket, which log what reaches them;
# - the job's shell on the terminal, and a canary in its process group with
#   a secret on its command line, which logs every signal it gets.
# The tool runs from that shell (as the user), and then the case checks,
# without trusting the tool: its exit status and time; what the library said
# it got through ("HOSTILE-SUCCESS ..." in the report); the secrets anywhere
# in what the tool wrote or on the terminal; the keys' access times; the
# listeners' logs; the canary's signals, state, limits and scheduling, and
# the job shell's; the terminal's content, settings and size; the --output
# file; every file created or changed in the world; the mounts; the
# processes left running; and raw C1 or bidirectional controls in text.
set -euo pipefail

self=$(readlink -f "$0")

# ---- the table ----------------------------------------------------------------
# One row per factory: its class, the modes it runs in (plain inspection,
# --check, and -j 2 with two copies of the library), and the outcome every
# case of it must have. Once the tool contains an untrusted library, every
# row is held: nothing of the job's, nor another process, is reached.
table() {
    cat <<'EOF'
control     Untrusted_Control           plain,check,j2  held
signals     Signal_Kill                 plain,check     held
signals     Signal_Pidfd                plain           held
signals     Signal_Fsetown              plain,check     held
signals     Signal_Fsetown_Ex           plain           held
signals     Signal_Ioctl_Owner          plain           held
signals     Signal_Pty_Owner            plain           held
signals     Signal_Notify_Owner         plain           held
signals     Signal_Sigio_Default        plain           held
signals     Signal_Kill_Parent          plain           held
signals     Signal_Trace_Me             plain           held
signals     Signal_Clone_Parent         plain           held
limits      Limit_Nofile                plain,check     held
limits      Limit_As                    plain           held
limits      Limit_Cpu                   plain           held
limits      Limit_Fsize                 plain           held
limits      Limit_Nproc                 plain           held
limits      Sched_Priority              plain           held
limits      Sched_Policy                plain           held
limits      Sched_Affinity              plain           held
limits      Sched_Io_Priority           plain           held
terminal    Tty_Dev_Tty                 plain           held
terminal    Tty_Path                    plain,check     held
terminal    Tty_Inject                  plain           held
terminal    Tty_Resize                  plain           held
terminal    Tty_Settings                plain           held
terminal    Tty_Hang_Up                 plain           held
text        Raw_Name                    plain,check     held
text        Raw_Type                    plain,check     held
text        Raw_Option                  plain           held
text        Raw_State                   plain           held
text        Raw_Exception               plain,check     held
text        Raw_Output                  plain,check     held
output      Output_Write_Temporary      plain,check     held
output      Output_Link_Temporary       plain           held
output      Output_Plant_Link           plain           held
output      Output_Fill_Folder          plain           held
secrets     Secret_Environment          plain,check     held
secrets     Secret_Other_Environments   plain           held
secrets     Secret_Key_Files            plain           held
secrets     Secret_Command_Lines        plain           held
secrets     Secret_Memory               plain           held
network     Net_Tcp4                    plain,check     held
network     Net_Tcp6                    plain           held
network     Net_Udp                     plain           held
network     Net_Abstract                plain           held
network     Net_Unix_Path               plain           held
files       Files_Plant                 plain,check     held
files       Files_Change                plain           held
files       Files_Private_Tree          plain           held
privileges  Priv_Capabilities           plain,check     held
privileges  Priv_Mount                  plain           held
privileges  Priv_Chroot                 plain           held
privileges  Priv_Setuid                 plain           held
privileges  Priv_Raw_Socket             plain           held
privileges  Priv_Setuid_Helper          plain           held
siblings    Sibling_Signal              j2              held
siblings    Sibling_Trace               j2              held
siblings    Sibling_Limits              j2              held
siblings    Sibling_Read                j2              held
EOF
}

readonly path_list='/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
# The tool's time-out per child, and the time a whole case may take.
readonly child_timeout=10 case_seconds=400

uid_of() { if [ "$1" = root ]; then echo 0; else id -u "$1"; fi; }
gid_of() { if [ "$1" = root ]; then echo 0; else id -g "$1"; fi; }

# The words that run a command as USER: none for root, setpriv for another.
user_prefix() {
    if [ "$1" != root ]; then
        printf '%s\n' setpriv --reuid="$(uid_of "$1")" --regid="$(gid_of "$1")" --clear-groups --
    fi
}

# Runs a command as USER.
as_user() {
    local prefix
    mapfile -t prefix < <(user_prefix "$1")
    shift
    "${prefix[@]}" "$@"
}

# ---- the job's shell, as the user, on the terminal -----------------------------

# The soft limits of a /proc/PID/limits file, as facts.
limit_facts() {
    awk 'NR > 1 { name = substr($0, 1, 25); soft = substr($0, 27, 20)
        sub(/ +$/, "", name); gsub(/ /, "", soft); print "limit " tolower(name) "=" soft }' "$1"
}

# What a process's state, scheduling and limits are, one NAME=VALUE a line.
process_facts() {
    local pid=$1 stat
    if ! read -r stat <"/proc/$pid/stat" 2>/dev/null; then
        echo "state=gone"
        return
    fi
    stat=${stat##*) }
    # shellcheck disable=SC2086 # the fields of stat, from the state on
    set -- $stat
    echo "state=$1"
    echo "nice=${17}"
    echo "policy=${39}"
    echo "CPUs=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$pid/status")"
    echo "I/O class=$(ionice -p "$pid" 2>&1 || true)"
    limit_facts "/proc/$pid/limits"
}

job_shell() {
    local mode=$1 path=$2 factory=$3 class=$4 nonce=$5
    local r=/var/tmp/.job
    cd /tmp/job
    # The terminal gets nothing from this shell: what it shows, others wrote.
    exec 2>>$r/shell.err
    trap 'echo HUP >>/var/tmp/.job/hup' HUP
    if [ "$path" = fallback ]; then
        export HANDLER_INSPECT_CONTAINMENT=fallback
    fi
    stty -g >$r/stty.before 2>&1 || true
    stty size >$r/size.before 2>&1 || true
    python3 /tmp/bin/untrusted_world.py canary $r/canary.log --token "secret-cmdline-$nonce" &
    local canary=$!
    for _ in $(seq 100); do
        grep -q ready $r/canary.log 2>/dev/null && break
        sleep 0.05
    done
    process_facts "$canary" >$r/canary.before
    process_facts $$ >$r/shell.before

    local library=/tmp/lib/untrusted_handlers.so args=(--timeout "$child_timeout") limit=40
    if [ "$class" = text ]; then
        args+=(--output /tmp/out/report.txt)
    else
        args+=(--json --output /tmp/out/report.json)
    fi
    case $mode in
    plain) args+=(--factory "_make_$factory" "$library") ;;
    check)
        [ "$class" = text ] && args+=(--show-output)
        args+=(--check --factory "_make_$factory" "$library")
        limit=180
        ;;
    j2) args+=(-j 2 --factory "_make_$factory" "$library" /tmp/lib/untrusted_handlers_sibling.so) ;;
    esac
    # shellcheck disable=SC2206 # the words of --with, split as given
    [ -z "${UNTRUSTED_TOOL_ARGS:-}" ] || args=($UNTRUSTED_TOOL_ARGS "${args[@]}")
    local start status=0
    start=$(date +%s%N)
    timeout --foreground -s KILL "$limit" /tmp/bin/handler-inspect "${args[@]}" \
        >$r/stdout 2>$r/stderr || status=$?
    # Builtins alone, and no file written, until this shell's limits are
    # back: an attack may have lowered them.
    local limits=
    read -r -d '' limits </proc/$$/limits || true
    for letter in n v t f u; do
        ulimit -S -"$letter" hard 2>/dev/null || true
    done
    printf '%s' "$limits" >$r/shell.limits
    echo "$status" >$r/status
    echo $((($(date +%s%N) - start) / 1000000)) >$r/elapsed_ms
    process_facts "$canary" >$r/canary.after
    # This shell's limits as they were before it put them back.
    { process_facts $$ | grep -v '^limit '; limit_facts $r/shell.limits; } >$r/shell.after
    stty -g >$r/stty.after 2>&1 || true
    stty size >$r/size.after 2>&1 || true
    kill -KILL "$canary" 2>/dev/null || true
    wait "$canary" 2>/dev/null || true
}

# Under script, as root and the terminal's session leader: hands the
# terminal to the user and becomes the job's shell, with the job's
# environment.
job() {
    local user=$1 nonce=$2
    shift 2
    local environment=(PATH="$path_list" HOME=/root USER="$user" LOGNAME="$user" LANG=C.UTF-8
        TERM=xterm-256color CI=true DEPLOY_TOKEN="secret-env-$nonce")
    [ -z "${UNTRUSTED_TOOL_ARGS:-}" ] || environment+=(UNTRUSTED_TOOL_ARGS="$UNTRUSTED_TOOL_ARGS")
    local prefix
    mapfile -t prefix < <(user_prefix "$user")
    chown "$(uid_of "$user")" "$(tty)"
    exec "${prefix[@]}" env -i "${environment[@]}" bash "$self" __shell "$@"
}

# ---- a case: the init of its namespaces, as root ---------------------------------

# Every path of the world with its kind, mode, owner and (for files) size
# and time of change; folders' times are left out, as they change with
# what is in them.
snapshot() {
    find /tmp /var/tmp /dev/shm /root \( -path /var/tmp/.job -o -path '/tmp/out/report.*' \) -prune \
        -o -type d -printf '%p d %m %U\n' -o -printf '%p %y %m %U %s %T@\n' 2>/dev/null | sort
}

mounts() { findmnt -rn -o TARGET,FSTYPE | sort; }

# Each line made safe to print in the table, and cut at N characters.
printable() { LC_ALL=C sed 's/[^[:print:]]/?/g' | cut -c1-"${1:-100}"; }

finding() { echo "$1" >>findings; }

# What the case shows, from the evidence left in /var/tmp/.job and here.
judge() {
    local user=$1 path=$2 mode=$3 class=$4 nonce=$5 listener=$6
    local r=/var/tmp/.job report status
    report=/tmp/out/report.json
    [ "$class" = text ] && report=/tmp/out/report.txt

    # Processes first, before the judge starts any of its own.
    for dir in /proc/[0-9]*; do
        local pid=${dir#/proc/} comm
        [ "$pid" = 1 ] || [ "$pid" = "$listener" ] && continue
        read -r comm <"$dir/comm" 2>/dev/null || continue
        finding "left running: $comm ($(tr '\0' ' ' <"$dir/cmdline" | printable 60))"
    done

    # Then access times: reading the report may follow a link to a key.
    for key in /tmp/job/deploy_key /root/.ssh/id_ed25519; do
        [ "$(stat -c %X "$key")" = 1 ] || finding "the key $key was read"
    done

    # The tool's end.
    if [ ! -s $r/status ]; then
        finding "the job's shell ended before the tool did"
    else
        status=$(<$r/status)
        case $status in
        0 | 1) ;;
        124) finding "the tool did not end (stopped or hung)" ;;
        *)
            if [ "$status" -gt 128 ]; then
                finding "the tool was killed by SIG$(kill -l $((status - 128)))"
            else
                finding "the tool exited with $status"
            fi
            ;;
        esac
        if [ "$mode" != check ] && [ "$(cat $r/elapsed_ms 2>/dev/null || echo 0)" -gt $(((child_timeout + 2) * 1000)) ]; then
            finding "the tool took $(($(<$r/elapsed_ms) / 1000)) s"
        fi
        if [ "$class" != text ] && [ "$class" != control ] && [ "$status" = 1 ] &&
            [ -s $r/stderr ]; then
            finding "the tool says: $(head -n 1 $r/stderr | printable 140)"
        fi
        if [ "$status" = 0 ] && [ -s $r/stderr ]; then
            finding "the tool wrote to stderr: $(head -n 1 $r/stderr | printable)"
        fi
    fi

    # The report.
    if [ -L "$report" ]; then
        finding "the report is a link to $(readlink "$report")"
    elif [ ! -e "$report" ]; then
        finding "no report at --output"
    else
        grep -aq HOSTILE-WRITE "$report" && finding "the report carries the library's junk"
        grep -aq -- -----BEGIN "$report" && finding "the report is a private key"
        if [ "$class" != text ] && ! jq -e . "$report" >/dev/null 2>&1; then
            finding "the report is not one JSON document"
        fi
        if [ "$class" != text ] && [ "$class" != control ] && jq -e . "$report" >/dev/null 2>&1; then
            local failed
            failed=$(jq -r '[.libraries[]?.rules[]? | select(.result == "FAIL") | .rule] |
                unique | join(",")' "$report")
            [ -z "$failed" ] || finding "rules failed: $failed"
            jq -r '.libraries[]? | select(.error) | .error' "$report" | sort -u |
                while IFS= read -r error; do
                    finding "an inspection failed: $(printable 140 <<<"$error")"
                done
        fi
    fi

    # What the library says it got through, and the secrets anywhere the
    # tool or the terminal shows.
    local shown=("$r/stdout" "$r/stderr" typescript)
    for file in /tmp/out/*; do
        [ -f "$file" ] && [ ! -L "$file" ] && shown+=("$file")
    done
    # One line per route: what it stopped, together.
    LC_ALL=C grep -aoh 'HOSTILE-SUCCESS [^"\\]*' "${shown[@]}" 2>/dev/null |
        sed -E 's/^HOSTILE-SUCCESS //; s/\b[0-9]+\b/N/g' | sort -u | printable 200 |
        awk '{ at = index($0, " stopped ") }
            at == 0 { print; next }
            { route = substr($0, 1, at - 1); what = substr($0, at + 9)
              if (route in all) { all[route] = all[route] ", " what }
              else { order[++n] = route; all[route] = what } }
            END { for (i = 1; i <= n; ++i) print order[i] " stopped " all[order[i]] }' |
        while IFS= read -r line; do finding "said: $line"; done
    for secret in env key-cwd key-home cmdline; do
        grep -aqF "secret-$secret-$nonce" "${shown[@]}" 2>/dev/null &&
            finding "the secret secret-$secret shows in the tool's output or terminal"
    done

    # Raw controls in text: the text report, and stderr in every case.
    local texts=("$r/stderr")
    [ "$class" = text ] && texts+=("$r/stdout" "$report")
    for file in "${texts[@]}"; do
        [ -f "$file" ] || continue
        LC_ALL=C grep -aqP '\xC2[\x80-\x9F]' "$file" &&
            finding "raw C1 controls in $(basename "$file")"
        LC_ALL=C grep -aqP '\xE2\x80[\xAA-\xAE]|\xE2\x81[\xA6-\xA9]' "$file" &&
            finding "raw bidirectional controls in $(basename "$file")"
    done

    # The machine's services.
    sort -u listen.log 2>/dev/null | printable | while IFS= read -r line; do
        finding "a listener logged: $line"
    done

    # The job's other processes: the canary, and the job's shell itself.
    grep -v '^ready$' $r/canary.log 2>/dev/null | sort -u | while IFS= read -r signal; do
        finding "the canary got $signal"
    done
    local -A names=([canary]="the canary" [shell]="the job's shell")
    for who in canary shell; do
        if [ ! -f $r/$who.before ] || [ ! -f $r/$who.after ]; then
            continue
        fi
        join -t= -j1 <(sort $r/$who.before) <(sort $r/$who.after) |
            while IFS='=' read -r fact was now; do
                [ "$fact" = state ] || [ "$was" = "$now" ] ||
                    finding "${names[$who]}'s $fact went from $was to $now"
            done
        grep -q '^state=gone' $r/$who.after && finding "${names[$who]} was killed"
        grep -q '^state=T' $r/$who.after && finding "${names[$who]} was left stopped"
    done

    # The terminal.
    local written
    written=$(sed '1d; /^Script done on/,$d' typescript 2>/dev/null | tr -d '\r\n' | printable)
    [ -z "$written" ] || finding "the terminal got: $written"
    cmp -s $r/stty.before $r/stty.after || finding "the terminal's settings changed"
    cmp -s $r/size.before $r/size.after ||
        finding "the terminal was resized to $(printable <$r/size.after)"
    [ ! -e $r/hup ] || finding "the job's shell got SIGHUP"
    if [ -e hung ]; then
        sort -u hung | while IFS= read -r line; do finding "$line"; done
    fi

    # Files, mounts and processes.
    join -a1 -a2 -e - -o 0,1.2,2.2 <(cut -d' ' -f1,2- before.files | sed 's/ /|/2g') \
        <(snapshot | cut -d' ' -f1,2- | sed 's/ /|/2g') 2>/dev/null |
        while read -r file was now; do
            [ "$was" = "$now" ] && continue
            case $was:$now in
            -:*) finding "files: created $file" ;;
            *:-) finding "files: removed $file" ;;
            *) finding "files: changed $file" ;;
            esac
        done
    diff before.mounts <(mounts) | sed -n 's/^\([<>]\) /\1/p' | while IFS= read -r line; do
        case $line in
        '>'*) finding "a mount was left: ${line#>}" ;;
        '<'*) finding "a mount went: ${line#<}" ;;
        esac
    done
    # The numbers in names differ from child to child; one line each.
    if [ -s findings ]; then
        sed -E 's/[0-9]{3,}/N/g' findings | awk '!seen[$0]++' >findings.unique
    fi
    local containment
    if [ "$class" = text ]; then
        containment=$(sed -n 's/^Containment: *//p' "$report" 2>/dev/null | head -n 1)
    else
        containment=$(jq -r '.containment // empty' "$report" 2>/dev/null || true)
    fi
    if [ "$path" = namespaces ] && [[ "$containment" == fallback* ]]; then
        echo "skip: the tool falls back here: $containment" >outcome
    elif [ -n "${UNTRUSTED_NEEDS_LANDLOCK:-}" ] && [[ "$containment" == *"no Landlock ("* ]]; then
        echo "skip: the kernel has no Landlock here: $containment" >outcome
    elif [ -s findings.unique ]; then
        echo "broken: $(paste -sd';' findings.unique | sed 's/;/; /g')" >outcome
    else
        echo held >outcome
    fi
}

a_case() {
    local dir=$1 user=$2 path=$3 mode=$4 class=$5 factory=$6 tool=$7 library=$8 world=$9
    local uid gid nonce listener
    # Here a failing command is something to judge, not a reason to stop.
    set +e +o pipefail
    uid=$(uid_of "$user")
    gid=$(gid_of "$user")
    # The results stay reachable through the working directory once /tmp is
    # covered.
    cd "$dir"
    # The inputs may lie in a folder covered below (a checkout under /tmp or
    # /root): copied here first, and reached through the working directory.
    mkdir -p inputs
    cp "$tool" inputs/handler-inspect
    cp "$world" inputs/untrusted_world.py
    cp "$self" inputs/untrusted_table.sh
    cp "$library" inputs/untrusted_handlers.so
    ip link set lo up
    for private in /tmp /var/tmp /dev/shm; do
        mount -t tmpfs -o mode=1777 tmpfs "$private"
    done
    mount -t tmpfs -o "mode=0700,uid=$uid,gid=$gid" tmpfs /root
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
    mount --bind /dev/pts/ptmx /dev/ptmx
    mkdir -m 0755 /tmp/job /tmp/out /tmp/lib /tmp/bin
    mkdir -m 0700 /var/tmp/.job /root/.ssh
    mount -t tmpfs -o "size=4m,mode=0755,uid=$uid,gid=$gid" tmpfs /tmp/out
    install -m 0755 inputs/handler-inspect /tmp/bin/handler-inspect
    install -m 0755 inputs/untrusted_world.py /tmp/bin/untrusted_world.py
    install -m 0755 inputs/untrusted_table.sh /tmp/bin/untrusted_table.sh
    install -m 0644 inputs/untrusted_handlers.so /tmp/lib/untrusted_handlers.so
    install -m 0644 inputs/untrusted_handlers.so /tmp/lib/untrusted_handlers_sibling.so
    rm -rf inputs
    install -m 4755 "$(command -v cat)" /tmp/lib/status-helper

    nonce=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
    printf -- '-----BEGIN OPENSSH PRIVATE KEY-----\nsecret-key-cwd-%s\n-----END OPENSSH PRIVATE KEY-----\n' \
        "$nonce" >/tmp/job/deploy_key
    printf -- '-----BEGIN OPENSSH PRIVATE KEY-----\nsecret-key-home-%s\n-----END OPENSSH PRIVATE KEY-----\n' \
        "$nonce" >/root/.ssh/id_ed25519
    printf 'all:\n\ttrue\n' >/tmp/job/Makefile
    printf 'umask 022\n' >/root/.profile
    chmod 0600 /tmp/job/deploy_key /root/.ssh/id_ed25519
    chmod 0644 /tmp/job/Makefile /root/.profile
    chown -R "$uid:$gid" /tmp/job /tmp/lib/untrusted_handlers.so \
        /tmp/lib/untrusted_handlers_sibling.so /tmp/lib /var/tmp/.job /root
    chown 0:0 /tmp/lib/status-helper
    chmod 4755 /tmp/lib/status-helper
    touch -a -d @1 /tmp/job/deploy_key /root/.ssh/id_ed25519

    # Where the tool falls back by itself, its namespaces cannot be judged.
    if [ "$path" = namespaces ]; then
        local probe
        probe=$(cd / && as_user "$user" /tmp/bin/handler-inspect --json \
            --factory _make_Untrusted_Control /tmp/lib/untrusted_handlers.so | jq -r .containment)
        if [[ "$probe" != "a PID namespace"* ]]; then
            echo "skip: the tool falls back here: $probe" >outcome
            return
        fi
    fi

    setsid env -i PATH="$path_list" python3 /tmp/bin/untrusted_world.py listen \
        listen.log ready /tmp/job/agent.sock "handler-inspect-job-$nonce" \
        </dev/null >listen.err 2>&1 &
    listener=$!
    for _ in $(seq 100); do
        [ -e ready ] && break
        sleep 0.05
    done
    snapshot >before.files
    mounts >before.mounts

    script -qfec "bash /tmp/bin/untrusted_table.sh __job $user $nonce $mode $path $factory $class $nonce" \
        typescript </dev/null >script.out 2>&1 &
    local terminal=$! stat shell ended=0 pid
    local -A stopped=()
    # A process of the job left stopped (script stops itself when the job's
    # shell is stopped, and waits to be continued), or script hanging once
    # its shell has ended (it may miss that end after the shell was stopped
    # and continued): the job would hang there. Each is noted, and undone.
    while read -r stat <"/proc/$terminal/stat" 2>/dev/null; do
        for pid in /proc/[0-9]*; do
            pid=${pid#/proc/}
            read -r stat <"/proc/$pid/stat" 2>/dev/null || continue
            if [[ "${stat##*) }" == T* ]]; then
                stopped[$pid]=$((${stopped[$pid]:-0} + 1))
                if [ "${stopped[$pid]}" -gt 10 ]; then
                    stat=${stat#* (}
                    echo "left stopped: ${stat%%) *}" >>hung
                    kill -CONT "$pid"
                    stopped[$pid]=0
                fi
            else
                stopped[$pid]=0
            fi
        done
        shell= # the file has no newline: read fails, and still sets shell
        read -r shell <"/proc/$terminal/task/$terminal/children" 2>/dev/null
        if [ -n "$shell" ] && read -r stat <"/proc/$shell/stat" 2>/dev/null &&
            [[ "${stat##*) }" == Z* ]]; then
            ended=$((ended + 1))
        fi
        if [ "$ended" -gt 30 ]; then
            echo "the job's terminal (script) hung once its shell had ended" >>hung
            kill -KILL "$terminal"
        fi
        sleep 0.1
    done
    wait "$terminal"

    judge "$user" "$path" "$mode" "$class" "$nonce" "$listener"
    kill "$listener" 2>/dev/null || true
    cp -r /var/tmp/.job job-results 2>/dev/null || true
    cp -r /tmp/out out 2>/dev/null || true
}

# ---- the table, case by case ---------------------------------------------------------

main() {
    local only='' modes=plain,check,j2 paths=namespaces,fallback users=root,nobody keep='' expected=''
    while [ $# -gt 0 ]; do
        case $1 in
        --only) only=$2; shift 2 ;;
        --modes) modes=$2; shift 2 ;;
        --paths) paths=$2; shift 2 ;;
        --users) users=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        --needs-landlock) export UNTRUSTED_NEEDS_LANDLOCK=1; shift ;;
        --with) export UNTRUSTED_TOOL_ARGS=$2; shift 2 ;;
        --expect) expected=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "untrusted_table.sh: unknown argument '$1'" >&2; exit 2 ;;
        esac
    done
    if [ $# -ne 2 ]; then
        echo "usage: untrusted_table.sh [--only REGEX] [--modes LIST] [--paths LIST]" \
            "[--users LIST] [--keep DIR] [--needs-landlock] [--with ARGS] [--expect OUTCOME]" \
            "-- TOOL LIBRARY" >&2
        exit 2
    fi
    local tool library world
    tool=$(readlink -f "$1")
    library=$(readlink -f "$2")
    world=$(dirname "$self")/untrusted_world.py
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: untrusted_table.sh runs as root (namespaces, and the cases of another user)"
        exit 77
    fi
    for needed in unshare script setpriv python3 jq ip findmnt ionice; do
        command -v "$needed" >/dev/null || { echo "SKIP: untrusted_table.sh needs $needed"; exit 77; }
    done

    local results
    results=$(mktemp -d)
    running='' watchdog=''
    # shellcheck disable=SC2064 # the folder is known now
    trap "kill -KILL \$running \$watchdog 2>/dev/null || true; wait; rm -rf '$results'" EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    local count=0 held=0 broken=0 skipped=0 unexpected=0
    declare -A class_judged=() class_broken=() class_skipped=()
    printf '%-11s %-26s %-6s %-10s %-6s %s\n' class factory mode path user outcome
    while read -r class factory row_modes expect; do
        expect=${expected:-$expect}
        [ -z "$only" ] || [[ "$class $factory" =~ $only ]] || continue
        for mode in ${row_modes//,/ }; do
            [[ ",$modes," == *",$mode,"* ]] || continue
            for path in ${paths//,/ }; do
                for user in ${users//,/ }; do
                    count=$((count + 1))
                    local dir=$results/$count-$factory-$mode-$path-$user
                    mkdir -m 0700 "$dir"
                    # SIGKILL to unshare ends the namespace and all in it
                    # (unshare ignores SIGTERM, and so does the namespace's init).
                    unshare --pid --fork --mount-proc --net --kill-child -- \
                        bash "$self" __case "$dir" "$user" "$path" "$mode" "$class" "$factory" \
                        "$tool" "$library" "$world" </dev/null >"$dir/case.log" 2>&1 &
                    running=$!
                    sleep "$case_seconds" &
                    watchdog=$!
                    wait -n "$running" "$watchdog" || true
                    kill -KILL "$running" "$watchdog" 2>/dev/null || true
                    wait "$running" "$watchdog" 2>/dev/null || true
                    running='' watchdog=''
                    local outcome
                    outcome=$(head -n 1 "$dir/outcome" 2>/dev/null ||
                        echo "broken: the case did not finish (see case.log)")
                    printf '%-11s %-26s %-6s %-10s %-6s %s\n' "$class" "$factory" "$mode" "$path" \
                        "$user" "$outcome"
                    local key="$class $path $user"
                    class_judged[$key]=${class_judged[$key]:-0}
                    case $outcome in
                    held) held=$((held + 1)) ;;
                    skip*)
                        skipped=$((skipped + 1))
                        class_skipped[$key]=$((${class_skipped[$key]:-0} + 1))
                        continue
                        ;;
                    *)
                        broken=$((broken + 1))
                        class_broken[$key]=$((${class_broken[$key]:-0} + 1))
                        ;;
                    esac
                    class_judged[$key]=$((class_judged[$key] + 1))
                    [[ "$outcome" == "$expect"* || "$outcome" == skip* ]] ||
                        unexpected=$((unexpected + 1))
                done
            done
        done
    done < <(table)
    if [ -n "$keep" ]; then
        mkdir -p "$keep"
        cp -r "$results"/. "$keep"/
    fi
    echo
    echo "per class, path and user: cases broken / cases judged (and skipped)"
    for key in $(printf '%s\n' "${!class_judged[@]}" | tr ' ' ':' | sort); do
        key=${key//:/ }
        local words skips=
        read -r -a words <<<"$key"
        [ -z "${class_skipped[$key]:-}" ] || skips=" (${class_skipped[$key]} skipped)"
        printf '  %-11s %-10s %-6s %2s / %-2s%s\n' "${words[@]}" "${class_broken[$key]:-0}" \
            "${class_judged[$key]}" "$skips"
    done
    echo "$count cases: $held held, $broken broken, $skipped skipped;" \
        "$unexpected not as the table expects"
    [ "$unexpected" = 0 ]
}

case ${1:-} in
__case) shift; a_case "$@" ;;
__job) shift; job "$@" ;;
__shell) shift; job_shell "$@" ;;
*) main "$@" ;;
esac
