// goexporter is the comparison peer of the load benchmarks: a minimal exporter on the
// Prometheus Go client that serves the same eight weather gauge families as SkyVane, for
// N stations, through promhttp.Handler (the default registry with its Go and process
// collectors). Values are deterministic, or taken from a text exposition (a SkyVane scrape)
// so that both servers expose the same series with the same values.
package main

import (
	"flag"
	"fmt"
	"log"
	"net/http"
	"os"

	"github.com/prometheus/client_golang/prometheus"
	"github.com/prometheus/client_golang/prometheus/promhttp"
	"github.com/prometheus/common/expfmt"
)

type family struct {
	name, help string
	vec        *prometheus.GaugeVec
}

var families = []*family{
	{name: "thermals_outdoor_temp", help: "Outdoor temperature in degrees celcius"},
	{name: "thermals_outdoor_humidity", help: "Outdoor relative humidity"},
	{name: "thermals_outdoor_wind_speed", help: "Outdoor wind speed in km/h"},
	{name: "thermals_outdoor_wind_gust", help: "Outdoor wind gust speed in km/h"},
	{name: "thermals_outdoor_pressure", help: "Outdoor barometric pressure in hPa"},
	{name: "thermals_outdoor_precip_rate", help: "Outdoor precipitation rate of accumulation in mm/hr"},
	{name: "thermals_outdoor_precip_accum", help: "Outdoor precipitation total accumulation in mm"},
	{name: "thermals_outdoor_solar_radiation", help: "Outdoor solar radiation in watts/m2"},
}

// synthetic gives station i a fixed, plausible value per family, with a few decimals so that
// the float formatting costs what real readings cost.
func synthetic(fam, i int) float64 {
	base := []float64{12.5, 55, 8.25, 14.75, 1009.5, 0.25, 2.5, 300.125}[fam]
	return base + float64((i*37+fam*11)%1000)/64
}

// loadValues sets every thermals_outdoor_* series found in a text exposition file.
func loadValues(path string, byName map[string]*family) (int, error) {
	f, err := os.Open(path)
	if err != nil {
		return 0, err
	}
	defer f.Close()
	var p expfmt.TextParser
	mfs, err := p.TextToMetricFamilies(f)
	if err != nil {
		return 0, err
	}
	n := 0
	for name, mf := range mfs {
		fam, ok := byName[name]
		if !ok {
			continue
		}
		for _, m := range mf.GetMetric() {
			station := ""
			for _, lp := range m.GetLabel() {
				if lp.GetName() == "station" {
					station = lp.GetValue()
				}
			}
			if m.GetGauge() == nil {
				return n, fmt.Errorf("%s is not a gauge", name)
			}
			fam.vec.WithLabelValues(station).Set(m.GetGauge().GetValue())
			n++
		}
	}
	return n, nil
}

func main() {
	stations := flag.Int("stations", 1000, "number of stations with synthetic values (ignored with -values)")
	addr := flag.String("addr", "127.0.0.1", "listen address")
	port := flag.Int("port", 9131, "listen port")
	prefix := flag.String("prefix", "KBENCH", "station identifier prefix of synthetic stations")
	values := flag.String("values", "", "text exposition file whose thermals_outdoor_* series are served instead")
	flag.Parse()

	byName := map[string]*family{}
	for _, f := range families {
		f.vec = prometheus.NewGaugeVec(prometheus.GaugeOpts{Name: f.name, Help: f.help}, []string{"station"})
		prometheus.MustRegister(f.vec)
		byName[f.name] = f
	}
	if *values != "" {
		n, err := loadValues(*values, byName)
		if err != nil {
			log.Fatalf("reading %s: %v", *values, err)
		}
		log.Printf("%d series from %s", n, *values)
	} else {
		for i := 0; i < *stations; i++ {
			label := fmt.Sprintf("%s%06d", *prefix, i)
			for fi, f := range families {
				f.vec.WithLabelValues(label).Set(synthetic(fi, i))
			}
		}
	}

	http.Handle("/metrics", promhttp.Handler())
	listen := fmt.Sprintf("%s:%d", *addr, *port)
	if err := http.ListenAndServe(listen, nil); err != nil {
		log.Fatal(err)
	}
}
