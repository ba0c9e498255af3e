"""Playing matchups in batches and reporting them: episodes, tables, heatmaps, videos."""
