// gofetch: the comparison peer of the fetch benchmark. A fetch the way a typical Go exporter
// does it: net/http's default transport settings (HTTP/2 over TLS when the server offers it),
// one goroutine per station request, at most -concurrency in flight, the answer decoded with
// encoding/json and the eight weather values set in client_golang gauge vectors.
//
//	gofetch -url URL -ca FILE -stations N [-repeat R] [-concurrency C] [-h1]
//
// Prints one JSON object: {"runs": [seconds...], "failures": [count...], "connections": n,
// "first_failure": text}.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"runtime"
	"sync"
	"sync/atomic"
	"time"

	"github.com/prometheus/client_golang/prometheus"
)

type units struct {
	Temp        *float64 `json:"temp"`
	WindSpeed   *float64 `json:"windSpeed"`
	WindGust    *float64 `json:"windGust"`
	Pressure    *float64 `json:"pressure"`
	PrecipRate  *float64 `json:"precipRate"`
	PrecipTotal *float64 `json:"precipTotal"`
}

type observation struct {
	StationID      string   `json:"stationID"`
	Humidity       *float64 `json:"humidity"`
	SolarRadiation *float64 `json:"solarRadiation"`
	Metric         units    `json:"metric"`
}

type answer struct {
	Observations []observation `json:"observations"`
}

var names = []string{"temp", "humidity", "wind_speed", "wind_gust", "pressure", "precip_rate",
	"precip_accum", "solar_radiation"}

func main() {
	base := flag.String("url", "", "observation resource URL")
	caFile := flag.String("ca", "", "CA certificate (PEM) the server's certificate is checked against")
	stations := flag.Int("stations", 1000, "stations per fetch")
	repeat := flag.Int("repeat", 1, "fetches")
	concurrency := flag.Int("concurrency", 0, "requests in flight at most (0: all)")
	h1 := flag.Bool("h1", false, "HTTP/1.1 only")
	flag.Parse()

	pem, err := os.ReadFile(*caFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)

	var conns atomic.Int64
	dialer := &net.Dialer{Timeout: 30 * time.Second, KeepAlive: 30 * time.Second}
	transport := &http.Transport{
		DialContext: func(ctx context.Context, network, addr string) (net.Conn, error) {
			conns.Add(1)
			return dialer.DialContext(ctx, network, addr)
		},
		TLSClientConfig:     &tls.Config{RootCAs: roots},
		ForceAttemptHTTP2:   !*h1,
		MaxIdleConns:        100,
		MaxIdleConnsPerHost: runtime.NumCPU() + 1,
		IdleConnTimeout:     90 * time.Second,
		TLSHandshakeTimeout: 10 * time.Second,
	}
	if *h1 {
		transport.TLSNextProto = map[string]func(string, *tls.Conn) http.RoundTripper{}
	}
	client := &http.Client{Transport: transport, Timeout: 60 * time.Second}

	registry := prometheus.NewRegistry()
	gauges := make([]*prometheus.GaugeVec, len(names))
	for i, n := range names {
		gauges[i] = prometheus.NewGaugeVec(prometheus.GaugeOpts{Name: "thermals_outdoor_" + n,
			Help: "Outdoor " + n}, []string{"station"})
		registry.MustRegister(gauges[i])
	}

	ids := make([]string, *stations)
	for i := range ids {
		ids[i] = fmt.Sprintf("KBENCH%06d", i+1)
	}
	limit := *concurrency
	if limit <= 0 {
		limit = len(ids)
	}

	var runs []float64
	var failures []int
	firstFailure := ""
	var mu sync.Mutex
	for r := 0; r < *repeat; r++ {
		start := time.Now()
		var failed atomic.Int64
		var wg sync.WaitGroup
		slots := make(chan struct{}, limit)
		for _, id := range ids {
			wg.Add(1)
			slots <- struct{}{}
			go func(id string) {
				defer wg.Done()
				defer func() { <-slots }()
				if err := fetchOne(client, *base, id, gauges); err != nil {
					failed.Add(1)
					mu.Lock()
					if firstFailure == "" {
						firstFailure = err.Error()
					}
					mu.Unlock()
				}
			}(id)
		}
		wg.Wait()
		runs = append(runs, time.Since(start).Seconds())
		failures = append(failures, int(failed.Load()))
	}
	out, _ := json.Marshal(map[string]any{"runs": runs, "failures": failures,
		"connections": conns.Load(), "first_failure": firstFailure})
	fmt.Println(string(out))
}

func fetchOne(client *http.Client, base, id string, gauges []*prometheus.GaugeVec) error {
	url := base + "?apiKey=BENCHKEY&format=json&numericPrecision=decimal&stationId=" + id +
		"&units=m"
	resp, err := client.Get(url)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(io.LimitReader(resp.Body, 1<<20))
	if err != nil {
		return err
	}
	if resp.StatusCode != http.StatusOK {
		return fmt.Errorf("status %d", resp.StatusCode)
	}
	var a answer
	if err := json.Unmarshal(body, &a); err != nil {
		return err
	}
	if len(a.Observations) == 0 {
		return fmt.Errorf("no observations")
	}
	o := a.Observations[0]
	values := []*float64{o.Metric.Temp, o.Humidity, o.Metric.WindSpeed, o.Metric.WindGust,
		o.Metric.Pressure, o.Metric.PrecipRate, o.Metric.PrecipTotal, o.SolarRadiation}
	for i, v := range values {
		if v != nil {
			gauges[i].WithLabelValues(id).Set(*v)
		}
	}
	return nil
}
