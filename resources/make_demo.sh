#!/usr/bin/env bash
# Makes the demo recording that media.demo imports: "demo.mp4", a 12-second 1920x1080
# 30 fps screen-like movie (a window on a desktop, a pointer-like mark that moves and
# clicks) with a narration spoken by espeak-ng, and "demo.cursor.json", the cursor track
# that follows the mark, with its clicks. Everything is generated here; nothing is
# downloaded. Usage: make_demo.sh OUTPUT_FOLDER
set -euo pipefail
out=${1:?output folder}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

duration=12
width=1920
height=1080
# The mark's way through the picture: time, x, y of its tip, in pixels.
waypoints="0 300 300
2.5 900 520
4 900 520
6 1500 300
8 1100 800
10 620 700
12 620 700"
clicks="3.0 6.2 10.2"

# A piecewise-linear ffmpeg expression of t through the waypoints (column 2 or 3).
expression() {
    echo "$waypoints" | awk -v col="$1" '
        { t[NR] = $1; v[NR] = $col; n = NR }
        END {
            e = v[n]
            for (i = n - 1; i >= 1; i--) {
                seg = sprintf("%s+(%s-%s)*(t-%s)/(%s-%s)", v[i], v[i+1], v[i], t[i], t[i+1], t[i])
                e = sprintf("if(lt(t,%s),%s,%s)", t[i+1], seg, e)
            }
            print e
        }'
}
x_expr=$(expression 2)
y_expr=$(expression 3)

desktop="color=c=0x1d2633:s=${width}x${height}:r=30:d=$duration"
window="drawbox=x=220:y=120:w=1480:h=840:color=0xf4f5f7:t=fill,drawbox=x=220:y=120:w=1480:h=56:color=0xd9dde3:t=fill"
window="$window,drawbox=x=260:y=230:w=620:h=36:color=0x9aa5b1:t=fill,drawbox=x=260:y=300:w=1100:h=24:color=0xc5ccd4:t=fill"
window="$window,drawbox=x=260:y=350:w=980:h=24:color=0xc5ccd4:t=fill,drawbox=x=820:y=480:w=200:h=80:color=0x3b82f6:t=fill"
window="$window,drawbox=x=1300:y=200:w=320:h=400:color=0xe2e8f0:t=fill,drawbox=x=260:y=860:w=900:h=20:color=0x22c55e:t=fill"
pointer="color=c=white:s=18x26:r=30:d=$duration,drawbox=x=0:y=0:w=18:h=26:color=black:t=2"
# A ring around the mark for 0.3 s at each click.
ring="color=c=0xffd23f:s=48x48:r=30:d=$duration,format=yuva420p,drawbox=x=5:y=5:w=38:h=38:color=black@0:t=fill:replace=1"
shown=""
for c in $clicks; do shown="$shown${shown:++}between(t,$c,$c+0.3)"; done

# The commas inside the expressions are escaped for the filter graph.
xe=${x_expr//,/\\,}
ye=${y_expr//,/\\,}
se=${shown//,/\\,}
graph="[0:v]$window[bg];[bg][1:v]overlay=x='$xe':y='$ye'[m];[m][2:v]overlay=x='($xe)-15':y='($ye)-11':enable='$se'"

espeak-ng -v en-us -s 150 -m -w "$work/narration.wav" \
    '<speak>This is the Quorvelle demo recording. <break time="1500ms"/> The pointer moves across the window and clicks the blue button. <break time="2000ms"/> Now it opens the settings on the right. <break time="1200ms"/> Captions, zooms and pause tightening all have something to work on here.</speak>'

ffmpeg -v error -y -f lavfi -i "$desktop" -f lavfi -i "$pointer" -f lavfi -i "$ring" -i "$work/narration.wav" \
    -filter_complex "$graph,format=yuv420p[v];[3:a]aresample=48000,apad[a]" \
    -map "[v]" -map "[a]" -t $duration -c:v libx264 -preset veryfast -crf 23 -r 30 \
    -c:a aac -b:a 128k -ac 2 -movflags +faststart "$work/demo.mp4"

# The cursor track at 60 samples a second, positions as fractions of the picture.
awk -v w=$width -v h=$height -v d=$duration -v clicks="$clicks" -v wp="$waypoints" '
    BEGIN {
        n = split(wp, lines, "\n")
        for (i = 1; i <= n; i++) { split(lines[i], f, " "); T[i] = f[1]; X[i] = f[2]; Y[i] = f[3] }
        m = split(clicks, C, " ")
        printf "["
        for (k = 0; k <= d * 60; k++) {
            t = k / 60
            x = X[n]; y = Y[n]
            for (i = 1; i < n; i++) if (t < T[i+1]) { p = (t - T[i]) / (T[i+1] - T[i]); x = X[i] + (X[i+1] - X[i]) * p; y = Y[i] + (Y[i+1] - Y[i]) * p; break }
            click = "false"
            for (j = 1; j <= m; j++) if (k == int(C[j] * 60 + 0.5)) click = "true"
            printf "%s{\"t\":%.6f,\"x\":%.6f,\"y\":%.6f,\"click\":%s}", (k ? "," : ""), t, x / w, y / h, click
        }
        print "]"
    }' > "$work/demo.cursor.json"

mv "$work/demo.cursor.json" "$out/demo.cursor.json"
mv "$work/demo.mp4" "$out/demo.mp4"
