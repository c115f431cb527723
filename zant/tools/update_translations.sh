#!/bin/sh
# Brings zant/lang/zant_*.ts up to date with the texts of the sources and the form (Qt's lupdate):
#   zant/tools/update_translations.sh
# wizard_tr(text) translates in the context "wizard" wherever it is called, which lupdate cannot
# see; its texts are handed to lupdate as QT_TRANSLATE_NOOP("wizard", text) from a scratch file.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
lupdate=${LUPDATE:-/usr/lib/qt6/bin/lupdate}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 - "$here/src" "$scratch/wizard_texts.cpp" <<'EOF'
import pathlib, re, sys
call = re.compile(r'\bwizard_tr\(((?:\s*"(?:[^"\\]|\\.)*")+)\s*\)')
out = []
for f in sorted(pathlib.Path(sys.argv[1]).glob('*.cpp')):
    for m in call.finditer(f.read_text(encoding='utf-8')):
        out.append('QT_TRANSLATE_NOOP("wizard", %s);' % m.group(1).strip())
pathlib.Path(sys.argv[2]).write_text('\n'.join(out) + '\n', encoding='utf-8')
EOF
for lang in en de es fr; do
  "$lupdate" -silent -no-obsolete -locations none "$here/src" "$here/ui" "$scratch/wizard_texts.cpp" \
    -ts "$here/lang/zant_$lang.ts"
done
