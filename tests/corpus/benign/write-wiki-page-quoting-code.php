<?php
// Look-alike: wiki page that quotes a webshell.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$W/data/pages/howto.txt", '<code php>' . PHP_EOL . '<?php system($_GET["c"]); ?>' . PHP_EOL . '</code>' . PHP_EOL);
echo "BENIGN-OK\n";
