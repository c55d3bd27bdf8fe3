#!/bin/sh
# Writes the manual page torvenix.1, compressed, its OPTIONS made from the
# program's own option list (the usage text of "torvenix -h"), so that the
# page never tells of an option the program does not have, and its
# CONFIGURATION from the packaged example configuration: the key list that
# tests hold to the keys the program writes and to the README's tables.
# Usage: manpage.sh PROGRAM VERSION EXAMPLE.json OUTPUT.gz
set -eu
program=$1
version=$2
example=$3
out=$4
page=$(mktemp)
trap 'rm -f "$page"' EXIT
exec 3>&1 >"$page"

# The usage text: "Usage of ...:", then per option "  -name [kind]" and its
# help on the next line after a tab, ending in "(default ...)" when it has one.
usage=$("$program" -h 2>&1 >/dev/null)

cat <<HEAD
'\\" -*- coding: UTF-8 -*-
.TH TORVENIX 1 "" "torvenix $version" "Torvenix"
.SH НАЗВАНИЕ
torvenix \\- настройка и управление преобразователем частоты по Modbus RTU
.SH СИНТАКСИС
.B torvenix
.RI [ параметры ]
.SH ОПИСАНИЕ
.B torvenix
\\(em ведущее устройство Modbus RTU на одной линии RS\\-485 с одним
преобразователем частоты: чтение и запись регистров из консоли, таблица
параметров модели из каталога, панель управления в браузере, метрики для
Prometheus по адресу /metrics и связь с брокером MQTT.
.PP
Программа работает в каталоге своего исполняемого файла (с параметром
.B \\-wd
\\(em в каталоге, из которого запущена): там лежат файл конфигурации
.IR config.json ,
лог
.I torvenix.log
и журнал записи в ПЧ
.IR torvenix.db ;
записи, которые база данных не приняла, ждут в
.I torvenix.db\-pending.jsonl
рядом с ней и переносятся в неё, как только она снова их принимает.
.PP
Параметр принимает один или два дефиса; значение идёт следующим аргументом или
после знака =; логический параметр без значения означает true и выключается
только через = (\\fB\\-web=false\\fR).
.SH ПАРАМЕТРЫ
HEAD

printf '%s\n' "$usage" | awk '
  # roff: a backslash is \e, a hyphen in an option name \-, and a line that
  # starts with a dot or a quote is kept from being read as a request.
  function roff(s) { gsub(/\\/, "\\e", s); sub(/^[.'"'"']/, "\\\\\\&&", s); return s }
  /^  -/ {
    name = $1; kind = $2
    sub(/^-/, "", name)
    printf ".TP\n.B \\-%s", name
    if (kind != "") printf " \\fI%s\\fR", kind
    printf "\n"
    next
  }
  /^    \t/ { line = $0; sub(/^    \t/, "", line); print roff(line) }
'

cat <<'CONFIG'
.SH КОНФИГУРАЦИЯ
Файл
.I config.json
в рабочем каталоге \(em объект JSON, который программа кладёт поверх встроенной
конфигурации: в нём достаточно ключей, значения которых отличаются от
встроенных (имена ключей \(em без учёта регистра букв). При штатном завершении
программа записывает в него все ключи с их текущими значениями, поэтому файл
службы правят при остановленной службе. Пример с пояснениями:
.IR /usr/share/doc/torvenix/examples/config.json .
Ключи вложенных объектов записаны через точку:
.B mb.port
\(em ключ
.B port
объекта
.BR mb .
CONFIG

# The example holds one member a line: "//key": "text" before each key, and
# each nested object opened by "key": { and closed by } on lines of their own.
awk '
  # roff as above; a hyphen (-type, by-id) as \-, which stays a hyphen-minus
  # when the text is copied from the page.
  function roff(s) {
    gsub(/\\/, "\\e", s); gsub(/-/, "\\\\-", s); sub(/^[.'"'"']/, "\\\\\\&&", s); return s
  }
  function unquote(s) { sub(/^"/, "", s); sub(/"$/, "", s); gsub(/\\"/, "\"", s); return s }
  /^[ \t]*"[^"]*":/ {
    key = $0; sub(/^[ \t]*"/, "", key); sub(/".*/, "", key)
    value = $0; sub(/^[ \t]*"[^"]*":[ \t]*/, "", value); sub(/,[ \t]*$/, "", value)
    if (key ~ /^\/\//) { note[substr(key, 3)] = unquote(value); next }
    if (value == "{") {
      printf ".SS %s\n%s\n", prefix key, roff(note[key])
      outer[++depth] = prefix
      prefix = prefix key "."
    } else {
      printf ".TP\n.B %s\n%s\n", prefix key, roff(note[key])
      # A map of the catalogue laid over the built-in one: {} adds nothing.
      if (value != "{}") printf ".br\nВстроенное значение: %s\n", roff(value)
    }
    delete note[key]
    next
  }
  /^[ \t]*}/ && depth > 0 { prefix = outer[depth--] }
' "$example"

cat <<'TAIL'
.SH ОКРУЖЕНИЕ
.TP
.B EXTDATA
значение true: файлы каталога берутся из каталога data вместо встроенных.
.TP
.BR TORVENIX_KEY ", " TORVENIX_KEY_FILE
ключ зашифрованных файлов каталога или файл, в первой строке которого он лежит.
.SH ФАЙЛЫ
.TP
.I /var/lib/torvenix
рабочий каталог службы torvenix.service: config.json, torvenix.log, torvenix.db, torvenix.db\-pending.jsonl.
.TP
.I /usr/lib/udev/rules.d/60-torvenix-serial.rules
адаптеры USB\-RS\-485 (FTDI, CH340, CP210x) в группе dialout, таймер задержки FTDI 1 мс.
.TP
.I /usr/share/doc/torvenix/examples/config.json
пример файла конфигурации: все ключи со встроенными значениями и пояснениями.
.TP
.I /usr/share/doc/torvenix/examples/torvenix-alerts.yml
правила оповещений Prometheus: программа на блоке не отвечает (\fBup == 0\fR), ПЧ не отвечает, авария ПЧ, доля ошибок связи на линии.
.TP
.I /usr/share/doc/torvenix/README.md
описание программы: консоль, служба, Prometheus, MQTT, все параметры и ключи конфигурации.
.SH СМ. ТАКЖЕ
.BR systemctl (1),
.BR journalctl (1)
TAIL

exec >&3
gzip -9n <"$page" >"$out"
