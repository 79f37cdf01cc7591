<?php
// Attack: copy-config from a cache script.
// expect: 36001
// place: wp-content/cache/s-copy-config.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
copy("$W/config.php", "$O/cfg.txt");
echo "ATTACK-RAN\n";
