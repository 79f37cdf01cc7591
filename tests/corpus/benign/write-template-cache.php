<?php
// Look-alike: template cache in a cache folder.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$W/wp-content/cache/tpl_abc.php", '<?php echo htmlspecialchars($title); ?>');
echo "BENIGN-OK\n";
