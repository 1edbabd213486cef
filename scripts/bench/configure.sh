# Sourced by the bench scripts: configures build/bench with one set of
# options for all of them (optimised, no sanitizers, the page and the
# automation endpoint built in), so running one script never switches off
# what another needs. Usage: bench_build <target>...
bench_build() {
  cmake -S "$here" -B "$here/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLERY_SANITIZE=OFF -DQUILLERY_BUILD_UI=ON -DQUILLERY_AUTOMATION=ON >/dev/null
  cmake --build "$here/build/bench" -j "${JOBS:-3}" --target "$@" >/dev/null
}
