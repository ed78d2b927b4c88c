#!/bin/sh
# cf.sh FILE MD5: succeeds when FILE exists and has that MD5.
[ -f "$1" ] && [ "$(md5sum "$1" | cut -d' ' -f1)" = "$2" ]
