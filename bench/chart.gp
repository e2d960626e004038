# The benchmark's chart: the median time per workload of natjoin, DuckDB,
# Polars and sqlite3, on a log scale, and how natjoin's time and memory grow
# with the input.
#   gnuplot -e "work='DIR'; out='FILE.svg'" bench/chart.gp
# reads DIR/speed.tsv (workload, then natjoin's, DuckDB's, Polars' and
# sqlite3's ms) and DIR/growth.tsv
# (input MB, median s, peak MB), as bench/summary.py writes them.
set terminal svg size 1280,480 font "sans,12" background rgb "white"
set output out
set multiplot
set origin 0,0
set size 0.62,1

set title "Median time per workload (log scale)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set logscale y 10
set ylabel "milliseconds"
set yrange [1:*]
set grid ytics
set key top left
set xtics norotate
set xtics scale 0 font "sans,12"
plot work."/speed.tsv" using 2:xtic(1) title "natjoin" linecolor rgb "#2b6cb0", \
     "" using 3 title "DuckDB" linecolor rgb "#d69e2e", \
     "" using 4 title "Polars" linecolor rgb "#805ad5", \
     "" using 5 title "sqlite3" linecolor rgb "#c05621"

unset logscale y
unset style
set origin 0.62,0
set size 0.38,1
set style data linespoints
set title "natjoin's growth with the input (two-table join)"
set xlabel "input MB"
set ylabel "median seconds"
set y2label "peak memory MB"
set yrange [0:*]
set y2range [0:*]
set ytics nomirror
set y2tics
set xtics norotate
set key top left
plot work."/growth.tsv" using 1:2 axes x1y1 with linespoints title "time" linecolor rgb "#2b6cb0" linewidth 2 pointtype 7, \
     "" using 1:3 axes x1y2 with linespoints title "memory" linecolor rgb "#2f855a" linewidth 2 pointtype 5

unset multiplot
