#!/bin/sh
# Builds and runs the fuzz targets of the application's file readers (image
# files, the settings file) with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer. Not part of the test command.
#   scripts/fuzz-apphost.sh [seconds per target]   (default 60)
set -eu
cd "$(dirname "$0")/.."
out=build-fuzz-apphost
mkdir -p "$out"
seconds="${1:-60}"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I."
wxflags="$(wx-config --cxxflags)"
wxlibs="$(wx-config --libs core,base)"
common="app/wx/ImageFile.cpp app/wx/AppImages.cpp app/core/AppHost.cpp ip/core/HostServices.cpp ip/core/Host.cpp host/Utilities.cpp host/CrashReport.cpp app/core/AppParameters.cpp host/Parameters.cpp host/NumberText.cpp host/FormatString.cpp host/RegistryParams.cpp host/Registry.cpp"
clang++ $flags $wxflags fuzz/fuzz_imagefile.cpp $common -o "$out/fuzz_imagefile" $wxlibs -lfreeimage -llcms2 -lpthread -ldl
clang++ $flags $wxflags fuzz/fuzz_settingsfile.cpp app/wx/FileRegistry.cpp host/Registry.cpp -o "$out/fuzz_settingsfile" $wxlibs
mkdir -p "$out/corpus-image" "$out/corpus-settings"
# Seeds: the sample portrait (with a leading byte for the extension) and a
# small settings file.
if [ -f ../shared/data/portrait-512.png ] && [ ! -f "$out/corpus-image/portrait" ]; then
  { printf '\0'; cat ../shared/data/portrait-512.png; } > "$out/corpus-image/portrait"
fi
printf '[software/tessaray/velura/smoothingamount]\ntype=REG_SZ\ndata=32302e30303030303000\n' > "$out/corpus-settings/seed"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$out/artifacts"
"$out/fuzz_imagefile" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/image-" "$out/corpus-image"
"$out/fuzz_settingsfile" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/settings-" "$out/corpus-settings"
