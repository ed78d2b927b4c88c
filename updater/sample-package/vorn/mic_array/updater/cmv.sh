#!/bin/sh
# cmv.sh FROM TO: moves the verified file into place.
mkdir -p "$(dirname "$2")" && mv -f "$1" "$2" && sync
