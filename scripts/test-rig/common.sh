# Shared by the test-rig scripts; sourced, not run.

# True while process $1 runs. A zombie does not count: the servers are orphans, and whatever
# reaps orphans here may take its time or never do it.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(echo "$stat" | awk '{print $3}')" != Z ]
}
